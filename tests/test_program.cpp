// The built program as a process.
#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <memory>

#include "tests/Fakes.h"

namespace {

std::unique_ptr<QProcess> Launch(const char* exe) {
  fakes::EnsureApp();
  auto program = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  program->setProcessEnvironment(env);
  program->start(exe, {});
  EXPECT_TRUE(program->waitForStarted(5000));
  return program;
}

// Whether the process has its own handler for the signal yet.
bool Catches(qint64 pid, int signo) {
  QFile status(QString("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return false;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("SigCgt:")) {
      return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signo - 1)) & 1;
    }
  }
  return false;
}

TEST(Program, EndsWithZeroWhenAskedToClose) {
  auto program = Launch(TIVALO_SERVER_EXE);
  ASSERT_TRUE(fakes::PumpUntil([&] { return Catches(program->processId(), SIGTERM); }, 20000))
      << program->readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
  ASSERT_TRUE(program->waitForFinished(10000));
  EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program->exitCode(), 0) << program->readAllStandardError().toStdString();
}

TEST(Program, WithoutATimeStampCounterEndsWith99AndShowsNothing) {
  auto program = Launch(TIVALO_NOCOUNTER_EXE);
  ASSERT_TRUE(program->waitForFinished(10000));
  EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program->exitCode(), 99);
  EXPECT_TRUE(program->readAllStandardError().isEmpty());
  EXPECT_TRUE(program->readAllStandardOutput().isEmpty());
}

}  // namespace
