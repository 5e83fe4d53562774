#include "bench/Phases.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x86intrin.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "bench/Children.h"
#include "bench/Clock.h"
#include "bench/LoadClients.h"
#include "bench/Machine.h"
#include "platform/Ansi.h"
#include "platform/Application.h"
#include "platform/Convert.h"
#include "timing/HRTimer.h"
#include "timing/TSC.h"

namespace bench {

namespace {

// Plain RDTSC reads: no serialising instruction and no measurement set-up,
// so that what it overruns is what the machine takes from the thread.
void BareSpin(uint64_t cycles) {
  const uint64_t start = __rdtsc();
  while (__rdtsc() - start < cycles) {
  }
}

// What a pulse's wait does, without the port: a measurement set-up, then
// serialised reads until the width has passed. What it overruns is what the
// timer module's reads allow on this machine.
void SerialisedSpin(int64_t cycles) {
  HRTimer::TMeasurement m;
  HRTimer::StartMeasurement(m);
  while (HRTimer::ElapsedCycles(m) < cycles) {
  }
}

// A spin's length in microseconds minus the width it copies.
template <class Spin>
double OverrunUs(double ms, Spin spin) {
  const int64_t a = NowNs();
  spin();
  const int64_t b = NowNs();
  return static_cast<double>(b - a) / 1e3 - ms * 1e3;
}

// The busy programs, each a shell loop, killed when this goes.
class BusyPrograms {
 public:
  explicit BusyPrograms(int count) {
    for (int i = 0; i < count && failure_.empty(); ++i) {
      const Child c = Spawn("sh", true, {"-c", "while :; do :; done"}, false);
      if (c.pid >= 0) {
        pids_.push_back(c.pid);
      } else {
        failure_ = c.failure;
      }
    }
  }
  ~BusyPrograms() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyPrograms(const BusyPrograms&) = delete;
  BusyPrograms& operator=(const BusyPrograms&) = delete;
  const std::string& Failure() const { return failure_; }

 private:
  std::vector<pid_t> pids_;
  std::string failure_;
};

void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The former order, kept only as the reference the program's is measured
// against: each pulse's measurement set up after its rising write.
void FrameWithSetUpAfterTheEdge(platform::IPortWriter& port, double width1, double width2) {
  const auto base = static_cast<uint8_t>(PulseSettings.BaseValue);
  TPulseClock clock;
  port.Out32(LPTAddress, static_cast<uint8_t>(base + 1));
  StartPulse(clock);
  waitms(clock, width1);
  port.Out32(LPTAddress, base);
  port.Out32(LPTAddress, static_cast<uint8_t>(base + 2));
  StartPulse(clock);
  waitms(clock, width2);
  port.Out32(LPTAddress, base);
}

double MedianReadUs() {
  return static_cast<double>(HRTimer::MedianReadCycles()) * 1e6 /
         static_cast<double>(HRTimer::CyclesPerSecond);
}

double MedianSetupUs() {
  std::vector<double> costs;
  costs.reserve(101);
  for (int i = 0; i < 101; ++i) {
    HRTimer::TMeasurement m;
    const int64_t start = NowNs();
    HRTimer::StartMeasurement(m);
    costs.push_back(static_cast<double>(NowNs() - start) / 1e3);
  }
  return Summarize(costs).median;
}

void SleepUntil(int64_t ns) {
  const timespec until{static_cast<time_t>(ns / 1'000'000'000),
                       static_cast<long>(ns % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// One run of frames in one order with the read already chosen.
OrderRun RunOrder(Rig& rig, const Options& o, SetUp setUp, TSC::CounterRead read, bool busy) {
  OrderRun run;
  run.setUp = setUp;
  run.read = read;
  run.busy = busy;
  run.readUs = MedianReadUs();
  run.setupUs = MedianSetupUs();
  constexpr double widths[] = {1.5, 1.7};
  platform::IPortWriter& port = *rig.engine.PortWriter();
  const std::size_t first = rig.ports.writes.size();
  int64_t next = NowNs();
  for (int i = 0; i < o.orderFrames; ++i) {
    if (setUp == SetUp::BeforeTheEdge) {
      rig.engine.Frame();
    } else {
      FrameWithSetUpAfterTheEdge(port, widths[0], widths[1]);
    }
    next += int64_t{kFrameIntervalMs} * 1'000'000;
    SleepUntil(next);
  }
  const auto& w = rig.ports.writes;
  std::vector<double> writeUs;
  run.errorsUs.reserve(2 * static_cast<std::size_t>(o.orderFrames));
  for (std::size_t i = first; i + 3 < w.size(); i += 4) {
    run.errorsUs.push_back(static_cast<double>(w[i + 1].time - w[i].time) / 1e3 - widths[0] * 1e3);
    run.errorsUs.push_back(static_cast<double>(w[i + 3].time - w[i + 2].time) / 1e3 -
                           widths[1] * 1e3);
    // Back to back only in the former order.
    writeUs.push_back(static_cast<double>(w[i + 2].time - w[i + 1].time) / 1e3);
  }
  if (setUp == SetUp::AfterTheEdge) run.writeUs = Summarize(writeUs).median;
  return run;
}

uint64_t Faults(const rusage& u, bool major) {
  return static_cast<uint64_t>(major ? u.ru_majflt : u.ru_minflt);
}

WriteSpan RunBusyHalf(Rig& rig, const Options& o, BusyRun& run) {
  const int frames = std::max(2, static_cast<int>(o.busySeconds * kFramesPerSecond));
  Prefault(run.bareOverrunsUs, 2 * static_cast<std::size_t>(frames));
  Prefault(run.serialisedOverrunsUs, 2 * static_cast<std::size_t>(frames));
  const double cyclesPerMs = static_cast<double>(HRTimer::CyclesPerSecond) / 1e3;
  // What the thread runs at, not what was asked for.
  run.realtime = (::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO;
  QEventLoop loop;
  int seen = 0;
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // The frames run on a thread of their own: the process's faults from one
  // report to the next.
  QObject following;
  QObject::connect(&rig.engine, &Engine::ticked, &following, [&] {
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    run.minorFaults += Faults(after, false) - Faults(before, false);
    run.majorFaults += Faults(after, true) - Faults(before, true);
    before = after;
    const auto pulsed = rig.engine.LastPulsed().value_or(ChannelValues{});
    const double widths[] = {std::clamp(pulsed[0], 0.0, kMaxWaitMs),
                             std::clamp(pulsed[1], 0.0, kMaxWaitMs)};
    const auto keep = [](std::vector<double>& v, double overrun) {
      if (v.size() < v.capacity()) v.push_back(overrun);
    };
    for (const double ms : widths) {
      const auto cycles = static_cast<uint64_t>(ms * cyclesPerMs);
      keep(run.bareOverrunsUs, OverrunUs(ms, [&] { BareSpin(cycles); }));
    }
    for (const double ms : widths) {
      const auto cycles = static_cast<int64_t>(ms * cyclesPerMs);
      keep(run.serialisedOverrunsUs, OverrunUs(ms, [&] { SerialisedSpin(cycles); }));
    }
    rig.sampler.Sample();
    if (++seen == frames) loop.quit();
  });
  QTimer::singleShot(frames * kFrameIntervalMs + 30'000, &loop, &QEventLoop::quit);
  WriteSpan span;
  span.begin = rig.ports.writes.size();
  const int64_t from = NowNs();
  // The frames lay their grid from the clock they read first thing when
  // enabled.
  run.gridOrigin = NowNs();
  rig.engine.Timer1->ResetGrid();
  rig.engine.Timer1->SetEnabled(true);
  loop.exec();
  rig.engine.Timer1->SetEnabled(false);
  span.end = rig.ports.writes.size();
  run.costs = rig.sampler.Take(from, NowNs());
  return span;
}

}  // namespace

std::vector<std::string> CyclictestArguments(const ProgramScheduling& frames, int seconds) {
  // One wake-up per frame interval, and a histogram up to one interval; at
  // the frames' own priority, so that it shows what the machine gives them.
  const std::string intervalUs = std::to_string(kFrameIntervalMs * 1000);
  std::vector<std::string> args{"-t1", "-i", intervalUs};
  if (frames.realtime) {
    args.insert(args.end(), {"--policy=fifo", "-p", std::to_string(platform::kRealtimePriority)});
  } else {
    args.emplace_back("--policy=other");
  }
  args.insert(args.end(), {"-m", "-q", "-D", std::to_string(seconds), "-h", intervalUs});
  return args;
}

void Progress(const std::string& text) {
  std::fprintf(stderr, "tivalo-bench: %s\n", text.c_str());
  std::fflush(stderr);
}

WidthWrites RunWidthPhase(Rig& rig, const Options& o, Measurements& m) {
  Progress("pulse widths: " + Count(static_cast<uint64_t>(o.widthFrames)) +
           " frames back to back, and a quarter as many with limits and speed set among them");
  // The widths pulsed lie within the limits, so each guarded frame asks for
  // what it pulses and its error means the same as a plain one's. Twenty
  // guarded frames after every eighty plain ones: both meet the same machine,
  // and neither comes cold out of a change of settings.
  ServoOptions guarded;
  guarded.limits = std::array<WidthRange, kMaxServos>{WidthRange{0.8, 2.2}, WidthRange{0.8, 2.2}};
  guarded.speed = ChannelValues{1.0, 1.0};
  WidthWrites writes;
  writes.plain.reserve(static_cast<std::size_t>(o.widthFrames));
  writes.guarded.reserve(static_cast<std::size_t>(o.widthFrames / 4 + 20));
  const auto frame = [&](std::vector<WriteSpan>& spans) {
    WriteSpan span;
    span.begin = rig.ports.writes.size();
    platform::Dispatch([&] { rig.engine.Frame(); });
    span.end = rig.ports.writes.size();
    spans.push_back(span);
    rig.sampler.Sample();
    QCoreApplication::processEvents();
    // A real-time thread that never sleeps is stopped by the kernel for the
    // rest of each second once it has run 95 % of it, pulse or no pulse.
    if (m.scheduling.realtime) ::usleep(1000);
  };
  for (int i = 0; i < o.widthFrames; ++i) {
    frame(writes.plain);
    if (i % 80 == 79 || i + 1 == o.widthFrames) {
      rig.engine.SetServo(guarded, [](const std::string& line) { Progress(line); });
      const int count = std::max(1, (i % 80 + 1) / 4);
      for (int k = 0; k < count; ++k) frame(writes.guarded);
      rig.engine.SetServo(ServoOptions{});
    }
  }
  m.idleCosts = rig.sampler.Take(0, NowNs());
  return writes;
}

WriteSpan RunIdlePhase(Rig& rig, const Options& o, Measurements& m) {
  const int referenceSeconds =
      std::max(1, static_cast<int>(std::ceil(o.idleFrames * kFrameIntervalMs / 1e3)));
  Progress("frame timer: " + Count(static_cast<uint64_t>(o.idleFrames)) +
           " idle frames, cyclictest for " + std::to_string(referenceSeconds) + " s beside them");
  Child cyclictest =
      Spawn("cyclictest", true, CyclictestArguments(m.scheduling, referenceSeconds), true);
  QEventLoop idleLoop;
  int idleSeen = 0;
  QObject following;
  QObject::connect(&rig.engine, &Engine::ticked, &following, [&] {
    if (++idleSeen == o.idleFrames) idleLoop.quit();
  });
  QTimer::singleShot(o.idleFrames * kFrameIntervalMs + 30'000, &idleLoop, &QEventLoop::quit);
  WriteSpan span;
  span.begin = rig.ports.writes.size();
  // The timer lays its grid from the clock it reads first thing when enabled.
  m.gridOrigin = NowNs();
  rig.engine.Timer1->SetEnabled(true);
  idleLoop.exec();
  span.end = rig.ports.writes.size();
  QObject::disconnect(&rig.engine, nullptr, &following, nullptr);

  std::string& failure = m.referenceFailure;
  if (cyclictest.pid < 0) {
    failure = cyclictest.failure;
  } else {
    const auto status = WaitWithLoop(cyclictest.pid, NowNs() + 20'000'000'000LL);
    const std::string out = ReadFile(cyclictest.out);
    const std::string err = ReadFile(cyclictest.err);
    if (!status) {
      failure = "cyclictest did not finish";
    } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      failure = "cyclictest: " + ExitText(*status) + ", " + FirstLine(err);
    } else if (!(m.reference = ParseCyclictest(out))) {
      failure = "cyclictest printed no histogram";
    }
  }
  if (!cyclictest.out.empty()) ::unlink(cyclictest.out.c_str());
  if (!cyclictest.err.empty()) ::unlink(cyclictest.err.c_str());
  if (!failure.empty()) Progress(failure);
  return span;
}

WriteSpan RunLoadPhase(Rig& rig, const Options& o, Measurements& m, bool watched) {
  Progress(std::to_string(o.clients) + " clients x " + std::to_string(o.rate) + " messages/s and " +
           std::to_string(o.junk) + " invalid texts/s for " + Fmt("%g", o.loadSeconds) + " s" +
           (watched ? ", the control page watched" : ""));
  m.clients = o.clients;
  LoadOptions load;
  load.port = rig.port;
  load.seconds = o.loadSeconds;
  load.decimalSeparator = platform::DecimalSeparator();
  load.clients = o.clients;
  load.messagesPerSecond = o.rate;
  load.junkPerSecond = o.junk;
  load.recordPath = TempPath("tivalo-bench-load");
  if (watched) load.watchPort = rig.webPort;
  std::vector<std::string> loadArgs{"--load-clients"};
  for (std::string& a : LoadArguments(load)) loadArgs.push_back(std::move(a));

  WriteSpan span;
  Child clients;
  std::optional<int> clientStatus;
  {
    ReadRecorder reads(
        *rig.engine.ServerSocket,
        static_cast<std::size_t>((o.clients * o.rate + o.junk) * (o.loadSeconds + 30)));
    QObject following;
    QObject::connect(&rig.engine, &Engine::ticked, &following, [&] { rig.sampler.Sample(); });
    span.begin = rig.ports.writes.size();
    clients = Spawn("/proc/self/exe", false, loadArgs, false);
    if (clients.pid >= 0) {
      // Every invalid text writes a line to stderr, as the program does.
      std::fflush(stderr);
      const int savedStderr = ::dup(2);
      const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(devNull, 2);
      clientStatus = WaitWithLoop(clients.pid,
                                  NowNs() + static_cast<int64_t>((o.loadSeconds + 60) * 1e9), 200);
      std::fflush(stderr);
      ::dup2(savedStderr, 2);
      ::close(savedStderr);
      ::close(devNull);
    }
    span.end = rig.ports.writes.size();
    m.reads = reads.Take();
  }
  m.peakKiB = PeakResidentKiB();

  if (clients.pid < 0) {
    m.loadFailure = clients.failure;
  } else if (!clientStatus) {
    m.loadFailure = "the load clients did not finish";
  } else if (!WIFEXITED(*clientStatus) || WEXITSTATUS(*clientStatus) != 0) {
    m.loadFailure = "the load clients ended with " + ExitText(*clientStatus);
  } else {
    try {
      m.record = ReadLoadRecord(load.recordPath);
    } catch (const std::exception& e) {
      m.loadFailure = e.what();
    }
  }
  ::unlink(load.recordPath.c_str());
  if (!m.loadFailure.empty()) Progress(m.loadFailure);
  if (m.record) m.loadCosts = rig.sampler.Take(m.record->startNs, m.record->endNs);
  return span;
}

OrderRuns RunOrderPhase(Rig& rig, const Options& o) {
  OrderRuns r;
  r.realtime = (::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO;
  r.busyPrograms = std::max(1, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
  std::vector<TSC::CounterRead> reads{TSC::CounterRead::Cpuid};
  if (TSC::FencedReadSupported()) {
    reads.push_back(TSC::CounterRead::Fenced);
  } else {
    r.fencedFailure = "the processor reports no SSE2";
  }
  const TPulseSettings saved = PulseSettings;
  PulseSettings = {1.5, 1.7, 4, true, 0, 0, false, {}};
  for (const bool busy : {false, true}) {
    std::optional<BusyPrograms> programs;
    if (busy) {
      programs.emplace(r.busyPrograms);
      if (!programs->Failure().empty()) {
        r.busyFailure = programs->Failure();
        break;
      }
      RunFor(500);  // until they spin on every core
    }
    for (const TSC::CounterRead read : reads) {
      TSC::SetCounterRead(read);
      Progress(std::string("set-up before and after the edge, ") +
               (read == TSC::CounterRead::Fenced ? "fenced" : "CPUID") + " read" +
               (busy ? ", busy" : ""));
      OrderRun after = RunOrder(rig, o, SetUp::AfterTheEdge, read, busy);
      OrderRun before = RunOrder(rig, o, SetUp::BeforeTheEdge, read, busy);
      before.writeUs = after.writeUs;
      r.runs.push_back(std::move(before));
      r.runs.push_back(std::move(after));
    }
  }
  TSC::SetCounterRead(TSC::CounterRead::Cpuid);
  PulseSettings = saved;
  return r;
}

BusyWrites RunBusyPhase(Rig& rig, const Options& o, platform::RealtimeScheduling& realtime,
                        Measurements& m) {
  const int cores = std::max(1, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
  m.busyPrograms = cores;
  Progress("other programs busy: " + std::to_string(cores) +
           " spinning at normal priority; frames for " + Fmt("%g", o.busySeconds) +
           " s at normal, then as long at real-time priority");
  BusyWrites writes;
  // The first half compares with normal priority, whatever the frames ran at
  // before.
  realtime.Leave();
  BusyPrograms busy(cores);
  if (!busy.Failure().empty()) {
    m.busyNormal.failure = m.busyRealtime.failure = busy.Failure();
    Progress(busy.Failure());
    return writes;
  }
  RunFor(500);  // until they spin on every core
  writes.normal = RunBusyHalf(rig, o, m.busyNormal);

  const std::string line = platform::AnsiToUtf8(realtime.Enter());
  Progress(line);
  m.busyRealtime.memoryLocked = realtime.Locked();
  if (realtime.Raised()) {
    writes.realtime = RunBusyHalf(rig, o, m.busyRealtime);
  } else {
    m.busyRealtime.failure = line;
  }
  realtime.Leave();
  return writes;
}

}  // namespace bench
