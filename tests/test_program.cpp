// The built program as a process.
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include "tests/Fakes.h"

namespace {

QProcessEnvironment Offscreen() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  return env;
}

TEST(Program, EndsWithZeroWhenItsWindowIsClosed) {
  fakes::EnsureApp();
  QProcess program;
  program.setProcessEnvironment(Offscreen());
  program.start(TIVALO_SERVER_EXE, {});
  ASSERT_TRUE(program.waitForStarted(5000));
  // Calibration and window creation take a fraction of this.
  ASSERT_FALSE(program.waitForFinished(1500)) << program.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
  ASSERT_TRUE(program.waitForFinished(5000));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

TEST(Program, WithoutATimeStampCounterEndsWith99AndShowsNothing) {
  fakes::EnsureApp();
  QProcess program;
  program.setProcessEnvironment(Offscreen());
  program.start(TIVALO_NOCOUNTER_EXE, {});
  ASSERT_TRUE(program.waitForFinished(5000));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 99);
  EXPECT_TRUE(program.readAllStandardError().isEmpty());
  EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}

}  // namespace
