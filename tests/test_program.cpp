// The built program as a process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "tests/support/EventLoop.h"
#include "tests/support/Loopback.h"

namespace {

struct Setting {
  QStringList args;
  // Without any display and without Qt's platform variable, else on the
  // offscreen platform.
  bool headless = false;
  bool failPortWrites = false;
  std::function<void()> inChild;  // after fork, before the program
  QString runtimeDir;             // XDG_RUNTIME_DIR when set: keeps Qt's note off stderr
};

Setting Headless(const QStringList& args) {
  Setting setting;
  setting.args = args;
  setting.headless = true;
  return setting;
}

std::unique_ptr<QProcess> Launch(const char* exe, const Setting& setting = {}) {
  support::EnsureApp();
  auto program = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (setting.headless) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
  } else {
    env.insert("QT_QPA_PLATFORM", "offscreen");
  }
  if (setting.failPortWrites) env.insert("TIVALO_FAIL_PORT_WRITES", "1");
  if (!setting.runtimeDir.isEmpty()) env.insert("XDG_RUNTIME_DIR", setting.runtimeDir);
  program->setProcessEnvironment(env);
  if (setting.inChild) program->setChildProcessModifier(setting.inChild);
  program->start(exe, setting.args);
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
  ASSERT_TRUE(support::PumpUntil([&] { return Catches(program->processId(), SIGTERM); }, 20000))
      << program->readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
  ASSERT_TRUE(program->waitForFinished(10000));
  EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program->exitCode(), 0) << program->readAllStandardError().toStdString();
}

TEST(Program, RaisesItsDescriptorLimitToTheHardLimit) {
  Setting lowLimit;
  lowLimit.inChild = [] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  };
  const auto launched = Launch(TIVALO_SERVER_EXE, lowLimit);
  QProcess& program = *launched;
  ASSERT_TRUE(support::PumpUntil([&] { return Catches(program.processId(), SIGTERM); }, 20000));
  QFile limits(QString("/proc/%1/limits").arg(program.processId()));
  ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
  QStringList soft_hard;
  for (const QByteArray& line : limits.readAll().split('\n')) {
    if (line.startsWith("Max open files")) {
      soft_hard = QString::fromLatin1(line.mid(14)).split(' ', Qt::SkipEmptyParts);
    }
  }
  ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
  program.waitForFinished(10000);
  ASSERT_GE(soft_hard.size(), 2);
  rlimit ours{};
  ::getrlimit(RLIMIT_NOFILE, &ours);
  EXPECT_EQ(soft_hard[1].toULongLong(), ours.rlim_max);
  EXPECT_EQ(soft_hard[0], soft_hard[1]) << "soft limit left at 256";
}

TEST(Program, WithoutATimeStampCounterEndsWith99AndShowsNothing) {
  auto program = Launch(TIVALO_NOCOUNTER_EXE);
  ASSERT_TRUE(program->waitForFinished(10000));
  EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program->exitCode(), 99);
  EXPECT_TRUE(program->readAllStandardError().isEmpty());
  EXPECT_TRUE(program->readAllStandardOutput().isEmpty());
}

// The program with its frames running on a port device, until it has ended.
struct Ended {
  QByteArray out, err;
  bool finished = false;
  int exitCode = -1;
};

Ended PulseThenSignal(int signo, bool failPortWrites) {
  Setting setting;
  setting.failPortWrites = failPortWrites;
  auto program = Launch(TIVALO_FAKEPORT_EXE, setting);
  Ended run;
  const bool running = support::PumpUntil(
      [&] {
        run.out += program->readAllStandardOutput();
        return run.out.contains("running\n") && Catches(program->processId(), signo);
      },
      20000);
  EXPECT_TRUE(running) << program->readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(program->processId()), signo);
  run.finished = program->waitForFinished(10000) && program->exitStatus() == QProcess::NormalExit;
  run.exitCode = program->exitCode();
  run.out += program->readAllStandardOutput();
  run.err = program->readAllStandardError();
  return run;
}

TEST(Program, EachTerminationSignalEndsWithZeroAndLeavesThePortAtTheBaseByte) {
  const std::pair<int, const char*> kSignals[] = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [signo, name] : kSignals) {
    SCOPED_TRACE(name);
    const Ended run = PulseThenSignal(signo, false);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // Whole frames only, the last byte the base value 4 of a program without
    // data, and the device given back.
    const QRegularExpressionMatch end =
        QRegularExpression("last (\\d+) writes (\\d+) released (\\d)\n$").match(run.out);
    ASSERT_TRUE(end.hasMatch()) << run.out.toStdString();
    EXPECT_EQ(end.captured(1).toInt(), 4);
    EXPECT_EQ(end.captured(2).toLong() % 4, 0);
    EXPECT_EQ(end.captured(3).toInt(), 1);
    EXPECT_FALSE(run.err.contains("fehlgeschlagen")) << run.err.toStdString();
  }
}

TEST(Program, FailingPortWritesBringExactlyOneErrorBoxAndTheProgramRunsOn) {
  const Ended run = PulseThenSignal(SIGTERM, true);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
  // Ten frames failed, each byte of them; the box is told once, while the
  // loop runs, and closing still ends the program.
  int told = 0;
  for (const QByteArray& line : run.err.split('\n')) {
    if (line.contains("fehlgeschlagen")) {
      ++told;
      EXPECT_TRUE(line.contains("Ausgabe auf ")) << line.toStdString();
      EXPECT_TRUE(line.contains("/dev/parport0 fehlgeschlagen: ")) << line.toStdString();
      EXPECT_TRUE(line.endsWith("(" + QByteArray::number(ENODEV) + ")")) << line.toStdString();
    }
  }
  EXPECT_EQ(told, 1) << run.err.toStdString();
  EXPECT_TRUE(run.out.contains("released 1\n")) << run.out.toStdString();
}

// --- options ------------------------------------------------------------------

struct Finished {
  int code;
  QString out;
  QString err;
};

// Headless: a window, or even the application object, would end the program
// with Qt's own message.
Finished RunHeadless(const QStringList& args) {
  const auto program = Launch(TIVALO_SERVER_EXE, Headless(args));
  EXPECT_TRUE(program->waitForFinished(20000));
  return {program->exitCode(), QString::fromUtf8(program->readAllStandardOutput()),
          QString::fromUtf8(program->readAllStandardError())};
}

TEST(Program, HelpPrintsTheOptionsInGermanWithoutADisplay) {
  const Finished r = RunHeadless({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.startsWith(QStringLiteral("Aufruf: tivalo-server [Optionen]\n")))
      << r.out.toStdString();
  for (const char* option : {"--port N", "--lpt", "--start", "--countdown", "--listen", "--allow",
                             "--idle-timeout", "--version"}) {
    EXPECT_TRUE(r.out.contains(QString::fromLatin1(option))) << option;
  }
  EXPECT_EQ(r.err, QString());
}

TEST(Program, BadOptionEndsWithTwoAndOneLineBeforeAnyWindow) {
  for (const QStringList& args : {QStringList{"--prot", "23"}, QStringList{"--idle-timeout", "-5"},
                                  QStringList{"--start", "--listen", "localhost"}}) {
    SCOPED_TRACE(args.join(' ').toStdString());
    const Finished r = RunHeadless(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, QString());
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("tivalo-server: "))) << r.err.toStdString();
    EXPECT_EQ(r.err.count(QLatin1Char(10)), 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith(QStringLiteral("tivalo-server --help zeigt alle Optionen\n")));
  }
}

TEST(Program, QtPlatformOptionWorksBesideOursAndStartListensAtOnce) {
  support::EnsureApp();
  const uint16_t port = support::FreePort();
  const auto launched =
      Launch(TIVALO_SERVER_EXE, Headless({"-platform", "offscreen", "--start", "--port",
                                          QString::number(port), "--listen", "127.0.0.1"}));
  QProcess& program = *launched;
  std::unique_ptr<support::Client> client;
  // Well before a countdown could have ended.
  ASSERT_TRUE(support::PumpUntil(
      [&] { return (client = std::make_unique<support::Client>(port))->Connected(); }, 8000))
      << program.readAllStandardError().toStdString();
  EXPECT_EQ(client->Receive(2000), "Server is running!");
  client.reset();
  ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
  ASSERT_TRUE(program.waitForFinished(10000));
  EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

// --- without a display ---------------------------------------------------------

// The program on Qt's offscreen platform, asked for by option as a user would;
// its stderr is collected while the loop runs.
struct Offscreen {
  QTemporaryDir runtime;
  std::unique_ptr<QProcess> launched;
  QProcess& program;
  QByteArray err;

  explicit Offscreen(const QStringList& options)
      : launched(Launch(
            TIVALO_SERVER_EXE,
            Setting{
                QStringList{"-platform", "offscreen"} + options, true, false, {}, runtime.path()})),
        program(*launched) {}
  bool WaitForStderr(const QByteArray& text, int timeoutMs = 20000) {
    return support::PumpUntil(
        [&] {
          err += program.readAllStandardError();
          return err.contains(text);
        },
        timeoutMs);
  }
  // Ends it as the desktop would; false unless it ended with 0.
  bool End() {
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    const bool ended = program.waitForFinished(10000);
    err += program.readAllStandardError();
    return ended && program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
  }
};

TEST(Program, WithoutADisplayStderrTellsTheRunStateAndEachClient) {
  const uint16_t port = support::FreePort();
  Offscreen run({"--countdown", "2", "--port", QString::number(port), "--listen", "127.0.0.1"});
  std::unique_ptr<support::Client> client;
  ASSERT_TRUE(support::PumpUntil(
      [&] { return (client = std::make_unique<support::Client>(port))->Connected(); }, 20000))
      << run.program.readAllStandardError().toStdString();
  EXPECT_EQ(client->Receive(2000), "Server is running!");
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(client->Fd(), reinterpret_cast<sockaddr*>(&local), &length);
  const QByteArray peer = "127.0.0.1:" + QByteArray::number(ntohs(local.sin_port));
  client.reset();
  EXPECT_TRUE(run.WaitForStderr("Client-Verbindung getrennt!"));
  ASSERT_TRUE(run.End()) << run.err.toStdString();

  // The port and priority lines come at each start, as with a display.
  QList<QByteArray> lines = run.err.split('\n');
  ASSERT_EQ(lines.takeLast(), QByteArray()) << "every line ends";
  const auto said = [&](const char* start) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const QByteArray& line) { return line.startsWith(start); });
  };
  EXPECT_EQ(said("Ausgabe: "), 1);
  EXPECT_EQ(said("Echtzeit: "), 1);
  lines.removeIf([](const QByteArray& line) {
    return line.startsWith("Ausgabe: ") || line.startsWith("Echtzeit: ");
  });
  const QList<QByteArray> expected{"Programmstart in 1 sec", "Programm läuft",
                                   "mit Client verbunden! (" + peer + ")",
                                   "Client-Verbindung getrennt! (" + peer + ")"};
  EXPECT_EQ(lines, expected) << run.err.toStdString();
}

TEST(Program, WithoutADisplayAFailedStartIsOneLineOnStderr) {
  const uint16_t port = support::FreePort();
  support::Listener taken(port);
  ASSERT_TRUE(taken.Listening());
  Offscreen run({"--start", "--port", QString::number(port), "--listen", "127.0.0.1"});
  EXPECT_TRUE(run.WaitForStderr("auf API 'bind'"));
  support::PumpFor(300);
  ASSERT_TRUE(run.End()) << run.err.toStdString();
  EXPECT_EQ(run.err.toStdString(),
            "tivalo-server: Windows-Socket-Fehler: " + std::string(std::strerror(EADDRINUSE)) +
                " (10048), auf API 'bind'\n");
}

}  // namespace
