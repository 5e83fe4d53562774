// Pulse fidelity, frame timing and behaviour under load, measured on the
// program's own code paths (counter, timer module, window, server socket,
// frame timer, event loop) and printed as one Markdown table.
#include <cpuid.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "bench/Analysis.h"
#include "bench/Chart.h"
#include "bench/LoadClients.h"
#include "platform/Application.h"
#include "platform/Convert.h"
#include "platform/HostLookup.h"
#include "platform/Kernel.h"
#include "platform/Processor.h"
#include "tests/support/HostLookup.h"
#include "tests/support/Loopback.h"
#include "timing/HRTimer.h"
#include "timing/TSC.h"

extern char** environ;

namespace {

constexpr int64_t kFrameIntervalNs = 25'000'000;
constexpr double kMaxWaitMs = 25.0;  // a wait never holds longer than one interval

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void Progress(const std::string& text) {
  std::fprintf(stderr, "tivalo-bench: %s\n", text.c_str());
  std::fflush(stderr);
}

struct Options {
  int widthFrames = 2000;
  int idleFrames = 1000;
  double loadSeconds = 30;
  int clients = 50;
  int rate = 20;
  int junk = 200;
  std::string png;
};

const char kUsage[] =
    "Usage: tivalo-bench [options]   (normally through scripts/bench)\n"
    "  --width-frames N   frames back to back for the pulse width error (2000)\n"
    "  --idle-frames N    idle frames on the frame timer; cyclictest runs as long (1000)\n"
    "  --load-seconds S   length of the load (30)\n"
    "  --clients N        clients sending valid messages (50)\n"
    "  --rate N           messages per second from each of them (20)\n"
    "  --junk N           invalid texts per second from one more client (200)\n"
    "  --png PATH         also draw the histograms into PATH\n";

// Reserves room and touches every page of it now, so that no page fault
// lands inside a pulse later.
template <class T>
void Prefault(std::vector<T>& v, std::size_t capacity) {
  v.resize(capacity);
  v.clear();
}

// Every byte with its CLOCK_MONOTONIC time and the widths the frame is
// pulsing; the log is allocated once, so a frame allocates nothing.
class RecordingPorts : public platform::IPortWriterFactory {
 public:
  explicit RecordingPorts(std::size_t capacity) { Prefault(writes_, capacity); }

  platform::PortOutput Open(int32_t) override {
    return {std::make_unique<Writer>(*this), "Ausgabe: Aufzeichnung des Benchmarks"};
  }
  const std::vector<bench::PortWrite>& Writes() const { return writes_; }
  std::size_t Dropped() const { return dropped_; }

 private:
  struct Writer : platform::IPortWriter {
    RecordingPorts& owner;
    explicit Writer(RecordingPorts& o) : owner(o) {}
    void Out32(int32_t, int32_t data) override {
      const int64_t ns = NowNs();
      auto& w = owner.writes_;
      if (w.size() < w.capacity()) {
        w.push_back(bench::PortWrite{ns, static_cast<uint8_t>(data), PulseSettings.PulseWidth1,
                                     PulseSettings.PulseWidth2});
      } else {
        ++owner.dropped_;
      }
    }
  };
  std::vector<bench::PortWrite> writes_;
  std::size_t dropped_ = 0;
};

// The error display without a modal box: invalid text raises errors by the
// thousand under load.
struct CountingPresenter : platform::IErrorPresenter {
  uint64_t shown = 0;
  void Present(const QString&, const QString&) override { ++shown; }
};

// Counter reads and measurement set-ups timed one by one right after frames,
// so that they cost what they cost while the frames ran: a trapped counter
// read is dearer when the machine is busy. The clock reads around each call
// are taken off.
class CostSampler {
 public:
  static constexpr int kReadsPerSample = 5;

  explicit CostSampler(std::size_t samples) {
    std::vector<double> bracket;
    bracket.reserve(100'001);
    for (int i = 0; i < 100'001; ++i) {
      const int64_t a = NowNs();
      const int64_t b = NowNs();
      bracket.push_back(static_cast<double>(b - a));
    }
    bracketNs_ = *bench::Percentile(bracket, 50);
    Prefault(starts_, samples);
    Prefault(reads_, samples * kReadsPerSample);
  }

  void Sample() {
    if (starts_.size() == starts_.capacity()) return;
    HRTimer::TMeasurement m;
    int64_t a = NowNs();
    HRTimer::StartMeasurement(m);
    int64_t b = NowNs();
    starts_.push_back({a, static_cast<double>(b - a) - bracketNs_});
    for (int i = 0; i < kReadsPerSample; ++i) {
      int64_t value;
      a = NowNs();
      TSC::ReadTSC(value);
      b = NowNs();
      reads_.push_back({a, static_cast<double>(b - a) - bracketNs_});
    }
  }

  // Medians in microseconds of the samples taken from fromNs to toNs, and
  // how many of each; the samples are then dropped.
  struct Costs {
    double readUs = 0, startUs = 0;
    std::size_t reads = 0, starts = 0;
  };
  Costs Take(int64_t fromNs, int64_t toNs) {
    const auto within = [&](const std::vector<Timed>& samples) {
      std::vector<double> v;
      for (const Timed& t : samples) {
        if (t.ns >= fromNs && t.ns <= toNs) v.push_back(t.cost);
      }
      return v;
    };
    const std::vector<double> reads = within(reads_), starts = within(starts_);
    Costs c;
    c.reads = reads.size();
    c.starts = starts.size();
    if (!reads.empty()) c.readUs = *bench::Percentile(reads, 50) / 1e3;
    if (!starts.empty()) c.startUs = *bench::Percentile(starts, 50) / 1e3;
    reads_.clear();
    starts_.clear();
    return c;
  }

 private:
  struct Timed {
    int64_t ns;
    double cost;
  };
  double bracketNs_ = 0;
  std::vector<Timed> starts_, reads_;
};

std::string TempPath(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp: " + std::string(std::strerror(errno)));
  ::close(fd);
  return pattern;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process with its standard output and error in files.
struct Child {
  pid_t pid = -1;
  std::string out, err;
  std::string failure;  // why it could not start
};

Child Spawn(const std::string& program, bool searchPath, const std::vector<std::string>& args,
            bool captureOutput) {
  Child c;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (captureOutput) {
    c.out = TempPath("tivalo-bench-out");
    c.err = TempPath("tivalo-bench-err");
    posix_spawn_file_actions_addopen(&actions, 1, c.out.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, c.err.c_str(), O_WRONLY | O_TRUNC, 0);
  }
  const int rc =
      searchPath ? posix_spawnp(&c.pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                 : posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    c.pid = -1;
    c.failure = program + ": " + std::strerror(rc);
  }
  return c;
}

// Waits for the child while the event loop runs (the frames go on); ends it
// after the deadline. Returns the wait status, or nothing when it had to be
// ended.
std::optional<int> WaitWithLoop(pid_t pid, int64_t deadlineNs, int lingerMs = 0) {
  QEventLoop loop;
  QTimer poll;
  std::optional<int> status;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    int s = 0;
    if (::waitpid(pid, &s, WNOHANG) == pid) {
      status = s;
      poll.stop();
      QTimer::singleShot(lingerMs, &loop, &QEventLoop::quit);
    } else if (NowNs() >= deadlineNs) {
      poll.stop();
      loop.quit();
    }
  });
  poll.start(50);
  loop.exec();
  if (!status) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  return status;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no message" : line;
}

struct Reference {
  std::optional<bench::CyclictestHistogram> histogram;
  std::string failure;
};

std::string MachineName() {
  std::string model = "unknown processor";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  std::string text = model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores";
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 31)) != 0) text += ", virtualised";
  return text;
}

// The one-minute figure: other work on the machine shows in every timing.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string oneMinute;
  return in >> oneMinute ? oneMinute : std::string("unknown");
}

long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// --- the table ---------------------------------------------------------------

std::string Fmt(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}
std::string Count(uint64_t n) {
  std::string digits = std::to_string(n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return digits;
}
std::string Verdict(std::optional<bool> met) {
  if (!met) return "not measured";
  return *met ? "met" : "**missed**";
}

// One verdict when both columns agree, else one for each.
std::string Verdicts(bool idle, std::optional<bool> load) {
  if (!load || *load == idle) return Verdict(idle);
  return "idle " + Verdict(idle) + ", under load " + Verdict(load);
}

struct Row {
  std::string measure, idle, load, target, result;
};

void PrintTable(const std::vector<Row>& rows) {
  std::printf("| Measure | Idle | Under load | Target | Result |\n");
  std::printf("|---|---:|---:|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %s | %s | %s | %s |\n", r.measure.c_str(), r.idle.c_str(), r.load.c_str(),
                r.target.c_str(), r.result.c_str());
  }
}

struct Phase {
  std::vector<bench::Frame> frames;
  bench::GridTiming grid;
  std::vector<double> widthErrors;
};

Phase Analyse(std::vector<bench::Frame> frames, int64_t originNs) {
  Phase p;
  std::vector<int64_t> starts;
  for (const bench::Frame& f : frames) starts.push_back(f.startNs);
  p.grid = bench::AgainstGrid(starts, originNs, kFrameIntervalNs);
  p.widthErrors = bench::WidthErrorsUs(frames, kMaxWaitMs);
  p.frames = std::move(frames);
  return p;
}

int RunBenchmark(int argc, char** argv, const Options& o) {
  platform::X86Processor processor;
  platform::LinuxKernel kernel;
  TSC::Initialize(processor);
  HRTimer::Initialize(kernel);  // ends the process with 99 without a counter
  if (HRTimer::CyclesPerSecond <= 0) {
    Progress("the counter's rate could not be measured");
    return 1;
  }
  const std::string machine = MachineName();
  const std::string loadAverage = LoadAverage();
  CostSampler sampler(static_cast<std::size_t>(o.widthFrames + (o.loadSeconds + 60) * 40));

  QApplication app(argc, argv);
  platform::ReadDecimalSeparatorFromLocale();
  CountingPresenter presenter;
  platform::ErrorDisplay display(QStringLiteral("tivalo-bench"), presenter);
  platform::SetErrorDisplay(&display);

  // Room for every frame of the run, with a minute to spare.
  const std::size_t capacity =
      4 * static_cast<std::size_t>(o.widthFrames + o.idleFrames + (o.loadSeconds + 60) * 40);
  RecordingPorts ports(capacity);
  support::HostLookup hosts;
  hosts.entry = std::vector<platform::InAddr>{{127, 0, 0, 1}};
  auto form = std::make_unique<TForm1>(TForm1::Devices{hosts, ports});
  Form1 = form.get();
  form->Timerstart->SetEnabled(false);  // no countdown: started below
  const uint16_t port = support::FreePort();
  form->Editport->setText(QString::number(port));
  platform::Dispatch([&] { form->start(nullptr); });
  if (!form->ServerSocket->Active() || form->PortWriter() == nullptr) {
    Progress("the server did not start");
    return 1;
  }
  form->Timer1->SetEnabled(false);
  form->show();
  QCoreApplication::processEvents();

  // 1. Frames back to back, for the pulse widths alone.
  Progress("pulse widths: " + Count(static_cast<uint64_t>(o.widthFrames)) + " frames back to back");
  const std::size_t widthBegin = ports.Writes().size();
  for (int i = 0; i < o.widthFrames; ++i) {
    platform::Dispatch([&] { form->generatePWM(form->Timer1); });
    sampler.Sample();
    QCoreApplication::processEvents();
  }
  const std::size_t widthEnd = ports.Writes().size();
  const CostSampler::Costs idleCosts = sampler.Take(0, NowNs());

  // 2. Idle frames on the frame timer, cyclictest beside them.
  const int referenceSeconds =
      std::max(1, static_cast<int>(std::ceil(o.idleFrames * kFrameIntervalNs / 1e9)));
  Progress("frame timer: " + Count(static_cast<uint64_t>(o.idleFrames)) +
           " idle frames, cyclictest for " + std::to_string(referenceSeconds) + " s beside them");
  Child cyclictest = Spawn("cyclictest", true,
                           {"-t1", "-i", "25000", "--policy=other", "-m", "-q", "-D",
                            std::to_string(referenceSeconds), "-h", "25000"},
                           true);
  QEventLoop idleLoop;
  int idleSeen = 0;
  const std::function<void()> frameHandler = form->Timer1->OnTimer;
  form->Timer1->OnTimer = [&] {
    frameHandler();
    if (++idleSeen == o.idleFrames) idleLoop.quit();
  };
  QTimer::singleShot(o.idleFrames * 25 + 30'000, &idleLoop, &QEventLoop::quit);
  const std::size_t idleBegin = ports.Writes().size();
  // The timer lays its grid from the clock it reads first thing when enabled.
  const int64_t gridOrigin = NowNs();
  form->Timer1->SetEnabled(true);
  idleLoop.exec();
  const std::size_t idleEnd = ports.Writes().size();
  form->Timer1->OnTimer = frameHandler;

  Reference reference;
  if (cyclictest.pid < 0) {
    reference.failure = cyclictest.failure;
  } else {
    const auto status = WaitWithLoop(cyclictest.pid, NowNs() + 20'000'000'000LL);
    const std::string out = ReadFile(cyclictest.out);
    const std::string err = ReadFile(cyclictest.err);
    if (!status) {
      reference.failure = "cyclictest did not finish";
    } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      reference.failure = "cyclictest: " + ExitText(*status) + ", " + FirstLine(err);
    } else if (!(reference.histogram = bench::ParseCyclictest(out))) {
      reference.failure = "cyclictest printed no histogram";
    }
  }
  if (!cyclictest.out.empty()) ::unlink(cyclictest.out.c_str());
  if (!cyclictest.err.empty()) ::unlink(cyclictest.err.c_str());
  if (!reference.failure.empty()) Progress(reference.failure);

  // 3. Load from another process.
  Progress(std::to_string(o.clients) + " clients x " + std::to_string(o.rate) + " messages/s and " +
           std::to_string(o.junk) + " invalid texts/s for " + Fmt("%g", o.loadSeconds) + " s");
  bench::LoadOptions load;
  load.port = port;
  load.seconds = o.loadSeconds;
  load.decimalSeparator = platform::DecimalSeparator();
  load.clients = o.clients;
  load.messagesPerSecond = o.rate;
  load.junkPerSecond = o.junk;
  load.recordPath = TempPath("tivalo-bench-load");
  std::vector<std::string> loadArgs{"--load-clients"};
  for (std::string& a : bench::LoadArguments(load)) loadArgs.push_back(std::move(a));
  struct Read {
    int64_t ns;
    bool invalid;
  };
  std::vector<Read> reads;
  Prefault(reads, static_cast<std::size_t>((o.clients * o.rate + o.junk) * (o.loadSeconds + 30)));
  const auto receive = form->ServerSocket->OnClientRead;
  form->ServerSocket->OnClientRead = [&](platform::TCustomWinSocket& s) {
    const int64_t ns = NowNs();
    const bool room = reads.size() < reads.capacity();
    try {
      receive(s);
    } catch (...) {
      if (room) reads.push_back({ns, true});
      throw;
    }
    if (room) reads.push_back({ns, false});
  };
  form->Timer1->OnTimer = [&] {
    frameHandler();
    sampler.Sample();
  };
  const std::size_t loadBegin = ports.Writes().size();
  Child clients = Spawn("/proc/self/exe", false, loadArgs, false);
  std::optional<int> clientStatus;
  if (clients.pid >= 0) {
    // Every invalid text writes a line to stderr, as the program does.
    std::fflush(stderr);
    const int savedStderr = ::dup(2);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, 2);
    clientStatus =
        WaitWithLoop(clients.pid, NowNs() + static_cast<int64_t>((o.loadSeconds + 60) * 1e9), 200);
    std::fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    ::close(devNull);
  }
  const std::size_t loadEnd = ports.Writes().size();
  form->ServerSocket->OnClientRead = receive;
  form->Timer1->OnTimer = frameHandler;
  const long peakKiB = PeakResidentKiB();

  std::optional<bench::LoadRecord> record;
  std::string loadFailure;
  if (clients.pid < 0) {
    loadFailure = clients.failure;
  } else if (!clientStatus) {
    loadFailure = "the load clients did not finish";
  } else if (!WIFEXITED(*clientStatus) || WEXITSTATUS(*clientStatus) != 0) {
    loadFailure = "the load clients ended with " + ExitText(*clientStatus);
  } else {
    try {
      record = bench::ReadLoadRecord(load.recordPath);
    } catch (const std::exception& e) {
      loadFailure = e.what();
    }
  }
  ::unlink(load.recordPath.c_str());
  if (!loadFailure.empty()) Progress(loadFailure);
  const CostSampler::Costs loadCosts =
      record ? sampler.Take(record->startNs, record->endNs) : CostSampler::Costs{};

  platform::Dispatch([&] { form->Button2Click(nullptr); });
  Form1 = nullptr;
  form.reset();
  platform::SetErrorDisplay(nullptr);

  if (ports.Dropped() > 0) {
    Progress("the write log overflowed");
    return 1;
  }
  const auto& writes = ports.Writes();
  const auto widthFrames = bench::FramesOf(writes, widthBegin, widthEnd);
  const auto idleFrames = bench::FramesOf(writes, idleBegin, idleEnd);
  const auto allLoadFrames = bench::FramesOf(writes, loadBegin, loadEnd);
  if (!widthFrames || !idleFrames || !allLoadFrames) {
    Progress("the recorded writes do not form frames");
    return 1;
  }

  // --- figures ---------------------------------------------------------------
  const double S = idleCosts.startUs, R = idleCosts.readUs;
  const double loadS = loadCosts.startUs, loadR = loadCosts.readUs;
  const Phase direct = Analyse(*widthFrames, gridOrigin);
  const Phase idle = Analyse(*idleFrames, gridOrigin);
  std::vector<bench::Frame> loadFrames;
  if (record) {
    for (const bench::Frame& f : *allLoadFrames) {
      if (f.startNs >= record->startNs && f.startNs <= record->endNs) loadFrames.push_back(f);
    }
  }
  const Phase loaded = Analyse(loadFrames, gridOrigin);
  const bench::Summary dw = bench::Summarize(direct.widthErrors);
  const bench::Summary iw = bench::Summarize(idle.widthErrors);
  const bench::Summary lw = bench::Summarize(loaded.widthErrors);
  const bench::Summary ip = bench::Summarize(idle.grid.periodMs);
  const bench::Summary lp = bench::Summarize(loaded.grid.periodMs);
  const bench::Summary il = bench::Summarize(idle.grid.latenessMs);
  const bench::Summary ll = bench::Summarize(loaded.grid.latenessMs);
  const bool haveLoad = record && loaded.frames.size() >= 2;
  const double idleMeanPeriod =
      idle.frames.size() >= 2
          ? static_cast<double>(idle.frames.back().startNs - idle.frames.front().startNs) / 1e6 /
                static_cast<double>(idle.frames.size() - 1)
          : 0;
  const double loadMeanPeriod =
      haveLoad ? static_cast<double>(loaded.frames.back().startNs - loaded.frames.front().startNs) /
                     1e6 / static_cast<double>(loaded.frames.size() - 1)
               : 0;

  bench::Latencies latencies;
  double loadSeconds = 0, sentPerSecond = 0, validPerSecond = 0, invalidPerSecond = 0;
  uint64_t invalidReads = 0;
  if (record) {
    std::vector<bench::FrameMark> marks;
    for (const bench::Frame& f : *allLoadFrames) {
      marks.push_back({f.startNs, bench::MessageOfWidths(f.width1Ms, f.width2Ms)});
    }
    latencies = bench::MatchLatencies(marks, record->sent);
    loadSeconds = static_cast<double>(record->endNs - record->startNs) / 1e9;
    uint64_t valid = 0;
    for (const Read& r : reads) {
      if (r.ns < record->startNs || r.ns > record->endNs) continue;
      r.invalid ? ++invalidReads : ++valid;
    }
    sentPerSecond = static_cast<double>(record->sent.size()) / loadSeconds;
    validPerSecond = static_cast<double>(valid) / loadSeconds;
    invalidPerSecond = static_cast<double>(invalidReads) / loadSeconds;
  }
  const bench::Summary lat = bench::Summarize(latencies.carriedMs);
  const bench::Summary own = bench::Summarize(latencies.ownMs);

  std::optional<double> refMedian, refP99, refMax;
  uint64_t refSamples = 0;
  if (reference.histogram) {
    refMedian = reference.histogram->PercentileUs(50);
    refP99 = reference.histogram->PercentileUs(99);
    refMax = reference.histogram->maxUs;
    refSamples = reference.histogram->Samples();
  }

  // --- the table -------------------------------------------------------------
  const auto us = [](double v) { return Fmt("%.1f µs", v); };
  const auto usS = [](double v, double setup) {
    return Fmt("%.1f µs", v) + Fmt(" (%.2f S)", v / setup);
  };
  const auto latUs = [](double ms) { return Fmt("%.0f µs", ms * 1e3); };
  const auto period = [](double ms) { return Fmt("%.4f ms", ms); };
  const std::string none = "–";
  const std::string loadNone = haveLoad ? none : "not measured";
  std::vector<Row> rows;
  const bool haveLoadCosts = haveLoad && loadCosts.starts > 0;
  rows.push_back({"One `ReadTSC` (R), median, timed right after frames",
                  us(R) + " (" + Count(idleCosts.reads) + ")",
                  haveLoadCosts ? us(loadR) + " (" + Count(loadCosts.reads) + ")" : loadNone, none,
                  none});
  rows.push_back({"One `StartMeasurement`, the set-up cost S, median, timed right after frames",
                  us(S) + " (" + Count(idleCosts.starts) + ")",
                  haveLoadCosts ? us(loadS) + " (" + Count(loadCosts.starts) + ")" : loadNone, none,
                  none});
  rows.push_back(
      {"Pulses for the width error (frames)",
       Count(direct.widthErrors.size()) + " (" + Count(direct.frames.size()) + " back to back)",
       haveLoad
           ? Count(loaded.widthErrors.size()) + " (" + Count(loaded.frames.size()) + " on `Timer1`)"
           : loadNone,
       none, none});
  const double medianLimit = S + 2 * R, loadMedianLimit = loadS + 2 * loadR;
  const std::string medianMet =
      Verdicts(dw.median <= medianLimit,
               haveLoadCosts ? std::optional<bool>(lw.median <= loadMedianLimit) : std::nullopt);
  const auto loadUsS = [&](double v) { return haveLoadCosts ? usS(v, loadS) : loadNone; };
  rows.push_back({"Pulse width error, min", usS(dw.min, S), loadUsS(lw.min), none, none});
  rows.push_back({"Pulse width error, median", usS(dw.median, S), loadUsS(lw.median),
                  "≤ S + 2R = " + us(medianLimit) +
                      (haveLoadCosts ? " idle, " + us(loadMedianLimit) + " under load" : ""),
                  medianMet});
  rows.push_back({"Pulse width error, 99th percentile", usS(dw.p99, S), loadUsS(lw.p99),
                  "under load ≤ idle + 5 µs = " + us(dw.p99 + 5),
                  haveLoad ? Verdict(lw.p99 <= dw.p99 + 5) : Verdict(std::nullopt)});
  rows.push_back({"Pulse width error, max", usS(dw.max, S), loadUsS(lw.max), none, none});
  rows.push_back({"Pulse width error on idle `Timer1` frames, median / 99th percentile",
                  us(iw.median) + " / " + us(iw.p99), none, none, none});
  rows.push_back({"Frames on `Timer1` (ticks missed)",
                  Count(idle.frames.size()) + " (" + Count(idle.grid.missedTicks) + ")",
                  haveLoad
                      ? Count(loaded.frames.size()) + " (" + Count(loaded.grid.missedTicks) + ")"
                      : loadNone,
                  none, none});
  const std::string periodMet = Verdicts(
      std::fabs(idleMeanPeriod - 25) <= 0.01,
      haveLoad ? std::optional<bool>(std::fabs(loadMeanPeriod - 25) <= 0.01) : std::nullopt);
  rows.push_back({"Frame period, mean", period(idleMeanPeriod),
                  haveLoad ? period(loadMeanPeriod) : loadNone, "25 ± 0.01 ms (40.00 Hz)",
                  periodMet});
  rows.push_back({"Frame period, median", period(ip.median),
                  haveLoad ? period(lp.median) : loadNone, none, none});
  rows.push_back({"Frame-start lateness, median", latUs(il.median),
                  haveLoad ? latUs(ll.median) : loadNone, none, none});
  std::optional<bool> latenessMet;
  std::string latenessTarget = "≤ 2 × cyclictest";
  if (refP99) {
    latenessMet = il.p99 * 1e3 <= 2 * *refP99;
    latenessTarget += Fmt(" = %.0f µs", 2 * *refP99);
  }
  rows.push_back({"Frame-start lateness, 99th percentile", latUs(il.p99),
                  haveLoad ? latUs(ll.p99) : loadNone, latenessTarget, Verdict(latenessMet)});
  rows.push_back({"Frame-start lateness, max", latUs(il.max), haveLoad ? latUs(ll.max) : loadNone,
                  none, none});
  if (reference.histogram) {
    rows.push_back({"cyclictest lateness, median / 99th percentile / max (" + Count(refSamples) +
                        " wake-ups beside the idle frames)",
                    (refMedian ? Fmt("%.0f", *refMedian) : "over 25000") + " / " +
                        (refP99 ? Fmt("%.0f", *refP99) : "over 25000") + " / " +
                        (refMax ? Fmt("%.0f µs", *refMax) : "?"),
                    none, none, none});
    rows.push_back({"Ours ÷ cyclictest at the 99th percentile",
                    refP99 && *refP99 > 0 ? Fmt("%.2f ×", il.p99 * 1e3 / *refP99) : none, none,
                    "≤ 2 ×", Verdict(latenessMet)});
  } else {
    rows.push_back({"cyclictest lateness", "not measured: " + reference.failure, none, none, none});
  }
  rows.push_back(
      {"Valid messages sent / handled per second (" + std::to_string(o.clients) + " clients)", none,
       record ? Fmt("%.1f", sentPerSecond) + " / " + Fmt("%.1f", validPerSecond)
              : "not measured: " + loadFailure,
       none, none});
  rows.push_back(
      {"Invalid texts handled per second (reads that raised an error)", none,
       record ? Fmt("%.1f", invalidPerSecond) + " (" + Count(invalidReads) + ")" : loadNone, none,
       none});
  std::optional<bool> latencyMet;
  if (record && !latencies.carriedMs.empty()) latencyMet = lat.p99 < 50;
  rows.push_back({"Message-to-frame latency, median", none,
                  record ? Fmt("%.2f ms", lat.median) : loadNone, none, none});
  rows.push_back({"Message-to-frame latency, 99th percentile", none,
                  record ? Fmt("%.2f ms", lat.p99) : loadNone, "< 2 frame intervals = 50 ms",
                  Verdict(latencyMet)});
  rows.push_back({"Frames pulsing a message's own widths: count, latency median / 99th percentile",
                  none,
                  record ? Count(latencies.ownMs.size()) + ", " + Fmt("%.2f", own.median) + " / " +
                               Fmt("%.2f ms", own.p99)
                         : loadNone,
                  none, none});
  const double peakMB = static_cast<double>(peakKiB) * 1024 / 1e6;
  rows.push_back({"Peak resident memory of the server process (whole run)", none,
                  Fmt("%.1f MB", peakMB), "< 60 MB", Verdict(peakMB < 60)});

  const std::string date =
      QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
  std::printf("Tivalo Server benchmark, %s, on %s; load average %s before the run.\n\n",
              date.c_str(), machine.c_str(), loadAverage.c_str());
  PrintTable(rows);
  std::fflush(stdout);

  if (!o.png.empty()) {
    const QColor idleColour(31, 119, 180), loadColour(214, 39, 40);
    std::vector<double> idlePeriods = idle.grid.periodMs, loadPeriods = loaded.grid.periodMs;
    const std::vector<bench::Panel> panels{
        {QStringLiteral("Pulse width error (measured minus requested)"),
         QStringLiteral("µs (idle set-up cost S = %1 µs, counter read R = %2 µs)")
             .arg(QString::number(S, 'f', 1), QString::number(R, 'f', 1)),
         {{QStringLiteral("idle, back to back"), idleColour, direct.widthErrors},
          {QStringLiteral("under load"), loadColour, loaded.widthErrors}}},
        {QStringLiteral("Frame period (start to start)"),
         QStringLiteral("ms"),
         {{QStringLiteral("idle"), idleColour, idlePeriods},
          {QStringLiteral("under load"), loadColour, loadPeriods}}}};
    const QString caption =
        QStringLiteral(
            "Tivalo Server benchmark %1, %2. Load: %3 clients x %4 messages/s and "
            "%5 invalid texts/s over loopback.")
            .arg(QString::fromStdString(date), QString::fromStdString(machine))
            .arg(o.clients)
            .arg(o.rate)
            .arg(o.junk);
    if (!bench::WriteHistograms(QString::fromStdString(o.png), caption, panels)) {
      Progress("could not write " + o.png);
      return 1;
    }
    Progress("histograms written to " + o.png);
  }
  return 0;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--help" || key == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    try {
      if (key == "--width-frames") {
        o.widthFrames = std::stoi(value);
      } else if (key == "--idle-frames") {
        o.idleFrames = std::stoi(value);
      } else if (key == "--load-seconds") {
        o.loadSeconds = std::stod(value);
      } else if (key == "--clients") {
        o.clients = std::stoi(value);
      } else if (key == "--rate") {
        o.rate = std::stoi(value);
      } else if (key == "--junk") {
        o.junk = std::stoi(value);
      } else if (key == "--png") {
        o.png = value;
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return o.widthFrames > 0 && o.idleFrames > 1 && o.loadSeconds > 0 && o.clients > 0 &&
         o.rate > 0 && o.junk > 0;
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
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Only the program's own name goes to Qt: the options are ours.
  int qtArgc = 1;
  return RunBenchmark(qtArgc, argv, options);
}
