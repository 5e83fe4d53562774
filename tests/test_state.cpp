// One state for every face: what the control page's /api/state and the
// service's status text say the port gets is what the recording port
// received, with and without servo settings, idle, countdown and stop.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/Options.h"
#include "app/engine/Engine.h"
#include "app/service/ServiceReport.h"
#include "app/web/WebPanel.h"
#include "app/web/WebServer.h"
#include "platform/Ansi.h"
#include "platform/Application.h"
#include "platform/Kernel.h"
#include "platform/Processor.h"
#include "platform/ServiceManager.h"
#include "tests/support/Engine.h"
#include "tests/support/Errors.h"
#include "tests/support/EventLoop.h"
#include "tests/support/Form.h"
#include "tests/support/Loopback.h"
#include "tests/support/Separator.h"
#include "timing/HRTimer.h"
#include "timing/TSC.h"

namespace {

struct NoManager : platform::IServiceManager {
  void Notify(const std::string&) override {}
  std::chrono::microseconds WatchdogLimit() const override { return {}; }
};

int64_t CounterNow() {
  int64_t count = 0;
  TSC::ReadTSC(count);
  return count;
}

// The page's state, fetched as a browser fetches it.
QJsonObject PageState(uint16_t port) {
  support::Client client(port);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (!client.Send("GET /api/state HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) return {};
  std::string all;
  support::PumpUntil(
      [&] {
        all += client.Receive(10);
        const size_t end = all.find("\r\n\r\n");
        const size_t at = all.find("Content-Length: ");
        return end != std::string::npos && at != std::string::npos &&
               all.size() >= end + 4 + std::stoul(all.substr(at + 16));
      },
      3000);
  const size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(all.substr(end + 4))).object();
}

// "Pulse 2.2/0.8 ms" of the status text, when it names the widths.
std::optional<std::array<double, 2>> StatusWidths(const std::string& status) {
  const size_t at = status.find("Pulse ");
  if (at == std::string::npos) return std::nullopt;
  std::array<double, 2> w{};
  if (std::sscanf(status.c_str() + at, "Pulse %lf/%lf ms", &w[0], &w[1]) != 2) return std::nullopt;
  return w;
}

struct Case {
  const char* name;
  QStringList options;
  const char* message;  // sent after the start; null: none
  enum class Run { Started, IdleHome, IdleStopped, Countdown, Stopped } run;
  std::array<double, 2> pulsed;  // what the port gets, or the home a start would give
  std::array<double, 2> asked;
  const char* idleKind;
};

class State : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static platform::X86Processor processor;
    static platform::LinuxKernel kernel;
    TSC::Initialize(processor);
    HRTimer::Initialize(kernel);
    ASSERT_GT(HRTimer::CyclesPerSecond, 0);
  }
};

TEST_F(State, ThePageAndTheServiceReportTheWidthsThePortReceives) {
  using Run = Case::Run;
  const Case cases[] = {
      {"no options", {}, nullptr, Run::Started, {1.5, 1.7}, {1.5, 1.7}, "none"},
      {"--home", {"--home", "1.5/1.5"}, nullptr, Run::Started, {1.5, 1.5}, {1.5, 1.5}, "none"},
      {"--limits",
       {"--limits", "0.8-2.2/0.8-2.2"},
       "5/0.5/4/",
       Run::Started,
       {2.2, 0.8},
       {5, 0.5},
       "none"},
      {"--speed", {"--speed", "1/1"}, "2/1.2/4/", Run::Started, {2, 1.2}, {2, 1.2}, "none"},
      {"idle at home",
       {"--home", "1.2/1.8", "--idle-timeout", "100", "--idle-action", "home"},
       "1.5/1.5/4/",
       Run::IdleHome,
       {1.2, 1.8},
       {1.5, 1.5},
       "home"},
      {"idle stopped",
       {"--idle-timeout", "100"},
       "1/2/4/",
       Run::IdleStopped,
       {1, 2},
       {1, 2},
       "stopped"},
      {"countdown", {"--home", "1.4/1.6"}, nullptr, Run::Countdown, {1.4, 1.6}, {1.4, 1.6}, "none"},
      {"stopped", {}, "1.1/0.9/4/", Run::Stopped, {1.1, 0.9}, {1.1, 0.9}, "none"},
  };
  const support::SeparatorGuard point('.');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ErrorCapture errors;
    support::EngineOnFakes fakes;
    fakes.ports.clock = CounterNow;
    Engine& engine = fakes.Create();
    const CommandLine line =
        ParseCommandLine(QStringList{QStringLiteral("tivalo-server")} + c.options);
    ASSERT_FALSE(line.exit) << line.error;
    engine.SetServo(line.options.servo);
    if (line.options.idleTimeoutMs) engine.SetIdleTimeout(*line.options.idleTimeoutMs);
    TWebServer page(engine);
    page.Listen(0x7F000001, 0);
    NoManager manager;
    ServiceReport report(manager, engine);

    const recording::WriteLog& writes = fakes.ports.writes;
    const auto frames = [&](int n) {
      for (int i = 0; i < n; ++i) platform::Dispatch([&] { engine.Frame(); });
    };
    if (c.run == Run::Countdown) {
      engine.BeginCountdown();
      platform::Dispatch([&] { engine.CountdownTick(); });
    } else {
      ASSERT_TRUE(fakes.StartWithoutFrameTimer());
      if (c.message) platform::Dispatch([&] { engine.Receive(c.message); });
      // Long enough for a speed limit of 1 ms/s to reach any width here.
      frames(40);
      if (c.run == Run::IdleHome || c.run == Run::IdleStopped) {
        support::PumpFor(150);
        frames(20);
      }
      if (c.run == Run::Stopped) platform::Dispatch([&] { engine.Stop(); });
    }
    const size_t written = writes.size();
    // Whatever the faces say now, the port gets nothing more unless pulsing.
    const bool pulsing = c.run == Run::Started || c.run == Run::IdleHome;
    frames(10);
    EXPECT_EQ(writes.size() > written, pulsing);

    const QJsonObject state = PageState(page.BoundPort());
    ASSERT_FALSE(state.isEmpty());
    const std::string status = report.StatusText();
    EXPECT_EQ(state[QStringLiteral("pulsing")].toBool(), pulsing) << status;
    EXPECT_EQ(state[QStringLiteral("idleKind")].toString().toStdString(), c.idleKind);
    const std::array<double, 2> shown{state[QStringLiteral("width1")].toDouble(),
                                      state[QStringLiteral("width2")].toDouble()};
    EXPECT_DOUBLE_EQ(shown[0], c.pulsed[0]);
    EXPECT_DOUBLE_EQ(shown[1], c.pulsed[1]);
    EXPECT_DOUBLE_EQ(state[QStringLiteral("asked1")].toDouble(), c.asked[0]);
    EXPECT_DOUBLE_EQ(state[QStringLiteral("asked2")].toDouble(), c.asked[1]);
    const auto said = StatusWidths(status);
    ASSERT_EQ(said.has_value(), pulsing) << status;
    if (!pulsing) continue;
    EXPECT_DOUBLE_EQ((*said)[0], c.pulsed[0]) << status;
    EXPECT_DOUBLE_EQ((*said)[1], c.pulsed[1]) << status;

    // The port's record of the widths its frames waited for.
    ASSERT_GE(writes.size(), written + 40);
    EXPECT_DOUBLE_EQ(writes.back().width1Ms, shown[0]);
    EXPECT_DOUBLE_EQ(writes.back().width2Ms, shown[1]);
    // The last ten frames on the counter the waits ran on: a pulse is never
    // shorter than what the faces say, however busy the machine, which may
    // stretch any of them. That the faces say what the frames waited for is
    // the record of the widths above.
    const double ticksPerMs = static_cast<double>(HRTimer::CyclesPerSecond) / 1e3;
    for (size_t channel = 0; channel < 2; ++channel) {
      for (size_t f = writes.size() - 40; f < writes.size(); f += 4) {
        const size_t at = f + 2 * channel;
        const double ms = static_cast<double>(writes[at + 1].time - writes[at].time) / ticksPerMs;
        EXPECT_GE(ms, shown[channel]) << "channel " << channel + 1;
      }
    }
  }
}

// The port names itself in Windows-1252. Converted once on its way into the
// engine, the text is the same on every face and on stderr; converted twice,
// "für" would read "fÃ¼r".
TEST(Lines, ThePortsOwnWordsReachEveryFaceAsTheySaidThem) {
  const std::string said = "Ausgabe: simuliert — keine Berechtigung für /dev/parport0";
  support::FormOnFakes fakes;
  fakes.ports.description = platform::Utf8ToAnsi(said);
  TForm1& form = fakes.Create();
  form.Timerstart->SetEnabled(false);
  testing::internal::CaptureStderr();
  const bool started = fakes.StartWithoutFrameTimer();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started);

  EXPECT_EQ(fakes.engine->OutputLine(), said);
  EXPECT_EQ(fakes.engine->State().output, said);
  EXPECT_EQ(form.Label4->toolTip().toStdString(), said);
  EXPECT_NE(err.find(said + "\n"), std::string::npos) << err;
  NoManager manager;
  ServiceReport report(manager, *fakes.engine);
  EXPECT_EQ(report.StatusText().rfind("Programm läuft; " + said + "; ", 0), 0u)
      << report.StatusText();
  TWebPanel panel(*fakes.engine);
  const QJsonObject state = QJsonDocument::fromJson(panel.StateJson()).object();
  EXPECT_EQ(state.value(QStringLiteral("output")).toString().toStdString(), said);
  EXPECT_EQ(state.value(QStringLiteral("status")).toString().toStdString(), "Programm läuft");
  fakes.Destroy();
}

}  // namespace
