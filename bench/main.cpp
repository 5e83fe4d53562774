// Pulse fidelity, frame timing, behaviour under load and beside busy
// programs at normal and at real-time priority, frames for several servos,
// measured on the program's own code paths (counter, timer module, window,
// server socket, frame timer, event loop, real-time scheduling) and printed
// as Markdown tables.
#include <sched.h>

#include <QApplication>
#include <QDateTime>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/Program.h"
#include "app/engine/Engine.h"
#include "app/web/WebServer.h"
#include "bench/Chart.h"
#include "bench/LoadClients.h"
#include "bench/Machine.h"
#include "bench/Options.h"
#include "bench/Phases.h"
#include "bench/Recorders.h"
#include "bench/Report.h"
#include "bench/Servos.h"
#include "platform/Application.h"
#include "platform/Convert.h"
#include "platform/HostLookup.h"
#include "platform/Kernel.h"
#include "platform/Processor.h"
#include "platform/Realtime.h"
#include "recording/Ports.h"
#include "recording/Presenter.h"
#include "timing/HRTimer.h"
#include "timing/TSC.h"

namespace {

using bench::Progress;

// Accelerations of the profile: one that reaches its speed within a frame,
// one that ramps over ten.
const double kProfileAccels[] = {40, 4};

void PrintServoTables(const bench::ServoRuns& servos, const bench::Options& o) {
  std::vector<bench::Profile> profiles;
  for (const double a : kProfileAccels) profiles.push_back(bench::AccelerationProfile(a, 1, 1, 2));
  std::printf(
      "\nServo frames (--servos) on the recording port, at %s priority: %d with 8 servos of "
      "1.1/2/0.9/1.6/1.3/1.8/1/1.45 ms and %d with 2 of 1.1/2 ms, taking turns in blocks of 20; "
      "edge error: a line's falling write after the frame's rising write, less its width. "
      "Then one channel of ServoControl moving from 1 to 2 ms.\n\n",
      servos.realtime ? "real-time" : "normal", o.servoFrames, o.servoFrames);
  std::fputs(
      bench::MarkdownTable(bench::ServoRows(servos, profiles), "8 servos", "2 servos").c_str(),
      stdout);
  const bench::Profile& ramp = profiles.back();
  std::printf("\nThe profile with --accel %g --speed %g, frame by frame (every fifth):\n\n",
              ramp.accel, ramp.speed);
  std::fputs(bench::ProfileTable(ramp, 5).c_str(), stdout);
}

int RunBenchmark(int argc, char** argv, const bench::Options& o) {
  platform::X86Processor processor;
  platform::LinuxKernel kernel;
  TSC::Initialize(processor);
  HRTimer::Initialize(kernel);  // ends the process with 99 without a counter
  if (HRTimer::CyclesPerSecond <= 0) {
    Progress("the counter's rate could not be measured");
    return 1;
  }
  const std::string machine = bench::MachineName();
  const std::string loadAverage = bench::LoadAverage();
  const double spareSeconds = 60;
  bench::CostSampler sampler(static_cast<std::size_t>(
      o.widthFrames +
      (std::max(o.loadSeconds, o.busySeconds) + spareSeconds) * bench::kFramesPerSecond));

  QApplication app(argc, argv);
  platform::ReadDecimalSeparatorFromLocale();
  recording::Presenter presenter;
  presenter.keepTexts = false;
  platform::ErrorDisplay display(QStringLiteral("tivalo-bench"), presenter);
  platform::SetErrorDisplay(&display);

  // Room for every frame of the run, with a minute to spare.
  const std::size_t capacity =
      4 * static_cast<std::size_t>(o.widthFrames + o.idleFrames + 8 * o.orderFrames +
                                   (2 * o.loadSeconds + 2 * o.busySeconds + spareSeconds) *
                                       bench::kFramesPerSecond);
  recording::Ports ports(capacity);
  ports.description = "Ausgabe: Aufzeichnung des Benchmarks";
  platform::SystemHostLookup hosts;
  // The frames run as the program runs them: at real-time priority with
  // memory locked where that is granted, entered when the server starts.
  platform::LinuxRealtimeSystem realtimeSystem;
  platform::RealtimeScheduling realtime(
      realtimeSystem, platform::RealtimeTurnedOff(std::getenv(platform::kRealtimeVariable)));
  auto engine = std::make_unique<Engine>(Engine::Devices{ports, &realtime});
  engine->SetPortText("0");  // any free port
  // On screen as the program shows it; started below, without the countdown.
  std::unique_ptr<QWidget> window = ShowWindow(*engine, hosts);
  engine->Timerstart->SetEnabled(false);
  platform::Dispatch([&] { engine->StartByHand(); });
  if (!engine->ServerSocket->Active() || engine->PortWriter() == nullptr) {
    Progress("the server did not start");
    return 1;
  }
  const uint16_t port = engine->ServerSocket->BoundPort();
  engine->Timer1->SetEnabled(false);
  QCoreApplication::processEvents();

  // Listening throughout; pushing only while the second load phase watches.
  TWebServer page(*engine);
  page.Listen(0x7F000001, 0);
  bench::Rig rig{*engine, ports, sampler, port, page.BoundPort()};
  bench::Measurements m;
  m.scheduling = {realtime.Raised(), realtime.Locked(), engine->RealtimeLine()};
  // The engine goes before the figures are read; a log that overflowed
  // holds no whole phase.
  const auto finish = [&] {
    platform::Dispatch([&] { engine->Stop(); });
    window.reset();
    engine.reset();
    platform::SetErrorDisplay(nullptr);
    if (ports.dropped == 0) return true;
    Progress("the write log overflowed");
    return false;
  };
  if (o.onlyServos) {
    const bench::ServoRuns servos = bench::RunServoPhase(rig, o);
    if (!finish()) return 1;
    const std::string date =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    std::printf(
        "Tivalo Server benchmark, servo frames only, %s, on %s; load average %s before "
        "the run.\n%s\n",
        date.c_str(), machine.c_str(), loadAverage.c_str(), m.scheduling.line.c_str());
    PrintServoTables(servos, o);
    return 0;
  }
  const bench::WidthWrites widthWrites = bench::RunWidthPhase(rig, o, m);
  const bench::WriteSpan idleWrites = bench::RunIdlePhase(rig, o, m);
  const bench::WriteSpan loadWrites = bench::RunLoadPhase(rig, o, m);
  bench::Measurements watched;
  watched.gridOrigin = m.gridOrigin;
  watched.idleCosts = m.idleCosts;
  watched.scheduling = m.scheduling;
  const bench::WriteSpan watchedWrites = bench::RunLoadPhase(rig, o, watched, true);
  // At the program's priority still: the busy phase leaves it.
  const bench::OrderRuns orderRuns = bench::RunOrderPhase(rig, o);
  const bench::ServoRuns servoRuns = bench::RunServoPhase(rig, o);
  const bench::BusyWrites busyWrites = bench::RunBusyPhase(rig, o, realtime, m);

  if (!finish()) return 1;
  const auto framesOf = [&](const bench::WriteSpan& span, std::vector<bench::Frame>& frames) {
    auto f = bench::FramesOf(ports.writes, span.begin, span.end);
    if (f) frames = std::move(*f);
    return f.has_value();
  };
  const auto framesOfEach = [&](const std::vector<bench::WriteSpan>& spans,
                                std::vector<bench::Frame>& frames) {
    for (const bench::WriteSpan& span : spans) {
      std::vector<bench::Frame> one;
      if (!framesOf(span, one)) return false;
      frames.insert(frames.end(), one.begin(), one.end());
    }
    return true;
  };
  if (!framesOfEach(widthWrites.plain, m.widthFrames) ||
      !framesOfEach(widthWrites.guarded, m.servoFrames) || !framesOf(idleWrites, m.idleFrames) ||
      !framesOf(loadWrites, m.loadFrames) || !framesOf(watchedWrites, watched.loadFrames) ||
      !framesOf(busyWrites.normal, m.busyNormal.frames) ||
      !framesOf(busyWrites.realtime, m.busyRealtime.frames)) {
    Progress("the recorded writes do not form frames");
    return 1;
  }

  const bench::Figures figures = bench::FiguresOf(std::move(m));
  const bench::Figures watchedFigures = bench::FiguresOf(std::move(watched));
  const std::string date =
      QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
  std::printf("%s\n", bench::Heading(figures, date, machine, loadAverage).c_str());
  std::fputs(bench::MarkdownTable(bench::TableRows(figures)).c_str(), stdout);
  std::printf(
      "\nOther programs busy: %d processes spinning at normal priority, one per core; "
      "frames on `Timer1`, %g s at each priority.\n\n",
      figures.busyPrograms, o.busySeconds);
  std::fputs(
      bench::MarkdownTable(bench::BusyTableRows(figures), "Normal priority", "Real-time priority")
          .c_str(),
      stdout);
  std::fputs(
      "\nThe same load again with the control page's push channel held open, as a browser "
      "showing the page holds it:\n\n",
      stdout);
  std::fputs(bench::MarkdownTable(bench::WatchedTableRows(figures, watchedFigures),
                                  "Page not watched", "Page watched")
                 .c_str(),
             stdout);
  std::printf(
      "\nWhere each pulse's measurement is set up: before its rising edge, as the program "
      "does, or after it, the former order; frames every 25 ms of 1.5 and 1.7 ms at %s "
      "priority, %d per run; busy: %d programs spinning at normal priority.\n\n",
      orderRuns.realtime ? "real-time" : "normal", o.orderFrames, orderRuns.busyPrograms);
  std::fputs(bench::MarkdownTable(bench::OrderRows(orderRuns), "Idle", "Busy").c_str(), stdout);
  PrintServoTables(servoRuns, o);
  std::fflush(stdout);

  if (!o.png.empty()) {
    const QString caption =
        QStringLiteral(
            "Tivalo Server benchmark %1, %2; load average %3 before the run; idle and load "
            "frames at %9 priority. Load: %4 clients x %5 messages/s and %6 invalid texts/s "
            "over loopback. Busy: %7 programs spinning at normal priority, %8 s at each "
            "priority.")
            .arg(QString::fromStdString(date), QString::fromStdString(machine),
                 QString::fromStdString(loadAverage))
            .arg(o.clients)
            .arg(o.rate)
            .arg(o.junk)
            .arg(figures.busyPrograms)
            .arg(o.busySeconds)
            .arg(figures.scheduling.realtime ? QStringLiteral("real-time")
                                             : QStringLiteral("normal"));
    if (!bench::WriteHistograms(QString::fromStdString(o.png), caption,
                                bench::HistogramPanels(figures))) {
      Progress("could not write " + o.png);
      return 1;
    }
    Progress("histograms written to " + o.png);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--load-clients") == 0) {
    // Clients belong on other machines: here they run only on time the server
    // leaves, so that they never cut into a pulse it is timing.
    const sched_param idle{};
    sched_setscheduler(0, SCHED_IDLE, &idle);
    try {
      return bench::RunLoadClients(
          bench::ParseLoadArguments(std::vector<std::string>(argv + 2, argv + argc)));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tivalo-bench load clients: %s\n", e.what());
      return 2;
    }
  }
  bench::Options options;
  if (!bench::ParseOptions(argc, argv, options)) {
    std::fputs(bench::kUsage, stderr);
    return 2;
  }
  // Only the program's own name goes to Qt: the options are ours.
  int qtArgc = 1;
  return RunBenchmark(qtArgc, argv, options);
}
