#include "bench/Report.h"

#include <QColor>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

#include "app/engine/Pulse.h"
#include "platform/Realtime.h"

namespace bench {
namespace {

constexpr int64_t kFrameIntervalNs = int64_t{kFrameIntervalMs} * 1'000'000;

std::string Us(double v) {
  return Fmt("%.1f µs", v);
}
// A figure also as a multiple of one counter read R.
std::string UsR(double v, double read) {
  return Us(v) + Fmt(" (%.2f R)", v / read);
}
std::string LatenessUs(double ms) {
  return Fmt("%.0f µs", ms * 1e3);
}
std::string PeriodMs(double ms) {
  return Fmt("%.4f ms", ms);
}

const std::string kNone = "–";

// What a load cell shows when there is nothing to compare.
std::string LoadNone(const Figures& f) {
  return f.HaveLoad() ? kNone : "not measured";
}

void CostRows(const Figures& f, std::vector<Row>& rows) {
  const Costs& idle = f.idleCosts;
  const Costs& load = f.loadCosts;
  const bool haveLoadCosts = f.HaveLoadCosts();
  rows.push_back({"One `ReadTSC` (R), median, timed right after frames",
                  Us(idle.readUs) + " (" + Count(idle.reads) + ")",
                  haveLoadCosts ? Us(load.readUs) + " (" + Count(load.reads) + ")" : LoadNone(f),
                  kNone, kNone});
  rows.push_back({"One `StartMeasurement`, the set-up cost S, median, timed right after frames",
                  Us(idle.startUs) + " (" + Count(idle.starts) + ")",
                  haveLoadCosts ? Us(load.startUs) + " (" + Count(load.starts) + ")" : LoadNone(f),
                  kNone, kNone});
}

constexpr const char* kServoRow =
    "Pulse width error with --limits 0.8-2.2/0.8-2.2 --speed 1/1, median / 99th percentile";

void PulseRows(const Figures& f, std::vector<Row>& rows) {
  const bool haveLoad = f.HaveLoad(), haveLoadCosts = f.HaveLoadCosts();
  const double R = f.idleCosts.readUs, loadR = f.loadCosts.readUs;
  const Summary dw = Summarize(f.direct.widthErrors);
  const Summary lw = Summarize(f.loaded.widthErrors);
  const Summary iw = Summarize(f.idle.widthErrors);
  rows.push_back(
      {"Pulses for the width error (frames)",
       Count(f.direct.widthErrors.size()) + " (" + Count(f.direct.frames.size()) + " back to back)",
       haveLoad ? Count(f.loaded.widthErrors.size()) + " (" + Count(f.loaded.frames.size()) +
                      " on `Timer1`)"
                : LoadNone(f),
       kNone, kNone});
  // The set-up comes before the edge: a pulse is its width, the overhead
  // subtracted from the wait (about one read) and part of the last read.
  const double medianLimit = 2 * R, loadMedianLimit = 2 * loadR;
  const std::string medianMet =
      Verdicts(dw.median <= medianLimit,
               haveLoadCosts ? std::optional<bool>(lw.median <= loadMedianLimit) : std::nullopt);
  const auto loadUsR = [&](double v) { return haveLoadCosts ? UsR(v, loadR) : LoadNone(f); };
  // The counter's calibrated rate against the wall clock: a rate read too high
  // would cut every pulse short.
  rows.push_back(
      {"Pulse width error, min", UsR(dw.min, R), loadUsR(lw.min),
       "≥ 0: no pulse shorter than its width",
       Verdicts(dw.min >= 0, haveLoad ? std::optional<bool>(lw.min >= 0) : std::nullopt)});
  rows.push_back({"Pulse width error, median", UsR(dw.median, R), loadUsR(lw.median),
                  "≤ 2R = " + Us(medianLimit) +
                      (haveLoadCosts ? " idle, " + Us(loadMedianLimit) + " under load" : ""),
                  medianMet});
  rows.push_back({"Pulse width error, 99th percentile", UsR(dw.p99, R), loadUsR(lw.p99),
                  "under load ≤ idle + 5 µs = " + Us(dw.p99 + 5),
                  haveLoad ? Verdict(lw.p99 <= dw.p99 + 5) : Verdict(std::nullopt)});
  rows.push_back({"Pulse width error, max", UsR(dw.max, R), loadUsR(lw.max), kNone, kNone});
  rows.push_back({"Pulse width error on idle `Timer1` frames, median / 99th percentile",
                  Us(iw.median) + " / " + Us(iw.p99), kNone, kNone, kNone});
  if (f.servo.widthErrors.empty()) {
    rows.push_back({kServoRow, "not measured", kNone, kNone, Verdict(std::nullopt)});
  } else {
    const Summary sw = Summarize(f.servo.widthErrors);
    rows.push_back({kServoRow,
                    Us(sw.median) + " / " + Us(sw.p99) + " (" + Count(f.servo.frames.size()) +
                        " back to back)",
                    kNone, "median ≤ the one without + 1 µs = " + Us(dw.median + 1),
                    Verdict(sw.median <= dw.median + 1)});
  }
}

// The idle frames start no later than twice what cyclictest sees, at the 99th
// percentile; nothing when cyclictest gave no such figure.
std::optional<bool> LatenessMet(const Figures& f) {
  if (!f.reference) return std::nullopt;
  const std::optional<double> refP99 = f.reference->PercentileUs(99);
  if (!refP99) return std::nullopt;
  return Summarize(f.idle.grid.latenessMs).p99 * 1e3 <= 2 * *refP99;
}

void FrameRows(const Figures& f, std::vector<Row>& rows) {
  const bool haveLoad = f.HaveLoad();
  const Summary ip = Summarize(f.idle.grid.periodMs);
  const Summary lp = Summarize(f.loaded.grid.periodMs);
  const Summary il = Summarize(f.idle.grid.latenessMs);
  const Summary ll = Summarize(f.loaded.grid.latenessMs);
  rows.push_back({"Frames on `Timer1` (ticks missed)",
                  Count(f.idle.frames.size()) + " (" +
                      Count(static_cast<uint64_t>(f.idle.grid.missedTicks)) + ")",
                  haveLoad ? Count(f.loaded.frames.size()) + " (" +
                                 Count(static_cast<uint64_t>(f.loaded.grid.missedTicks)) + ")"
                           : LoadNone(f),
                  kNone, kNone});
  const double interval = kFrameIntervalMs;
  const std::string periodMet =
      Verdicts(std::fabs(f.idleMeanPeriodMs - interval) <= 0.01,
               haveLoad ? std::optional<bool>(std::fabs(f.loadMeanPeriodMs - interval) <= 0.01)
                        : std::nullopt);
  rows.push_back({"Frame period, mean", PeriodMs(f.idleMeanPeriodMs),
                  haveLoad ? PeriodMs(f.loadMeanPeriodMs) : LoadNone(f),
                  Fmt("%g ± 0.01 ms", interval) + Fmt(" (%.2f Hz)", 1000 / interval), periodMet});
  rows.push_back({"Frame period, median", PeriodMs(ip.median),
                  haveLoad ? PeriodMs(lp.median) : LoadNone(f), kNone, kNone});
  rows.push_back({"Frame-start lateness, median", LatenessUs(il.median),
                  haveLoad ? LatenessUs(ll.median) : LoadNone(f), kNone, kNone});
  std::string latenessTarget = "≤ 2 × cyclictest";
  if (f.reference && f.reference->PercentileUs(99)) {
    latenessTarget += Fmt(" = %.0f µs", 2 * *f.reference->PercentileUs(99));
  }
  rows.push_back({"Frame-start lateness, 99th percentile", LatenessUs(il.p99),
                  haveLoad ? LatenessUs(ll.p99) : LoadNone(f), latenessTarget,
                  Verdict(LatenessMet(f))});
  rows.push_back({"Frame-start lateness, max", LatenessUs(il.max),
                  haveLoad ? LatenessUs(ll.max) : LoadNone(f), kNone, kNone});
}

void ReferenceRows(const Figures& f, std::vector<Row>& rows) {
  if (!f.reference) {
    rows.push_back(
        {"cyclictest lateness", "not measured: " + f.referenceFailure, kNone, kNone, kNone});
    return;
  }
  const CyclictestHistogram& h = *f.reference;
  const std::optional<double> median = h.PercentileUs(50), p99 = h.PercentileUs(99);
  const std::optional<double> max = h.maxUs;
  // The histogram ends at one frame interval.
  const std::string beyond = "over " + std::to_string(kFrameIntervalMs * 1000);
  rows.push_back({"cyclictest lateness, median / 99th percentile / max (" + Count(h.Samples()) +
                      " wake-ups beside the idle frames)",
                  (median ? Fmt("%.0f", *median) : beyond) + " / " +
                      (p99 ? Fmt("%.0f", *p99) : beyond) + " / " +
                      (max ? Fmt("%.0f µs", *max) : "?"),
                  kNone, kNone, kNone});
  const double ourP99 = Summarize(f.idle.grid.latenessMs).p99;
  rows.push_back({"Ours ÷ cyclictest at the 99th percentile",
                  p99 && *p99 > 0 ? Fmt("%.2f ×", ourP99 * 1e3 / *p99) : kNone, kNone, "≤ 2 ×",
                  Verdict(LatenessMet(f))});
}

void LoadRows(const Figures& f, std::vector<Row>& rows) {
  const bool measured = f.loadMeasured;
  const Summary lat = Summarize(f.latencies.carriedMs);
  const Summary own = Summarize(f.latencies.ownMs);
  rows.push_back(
      {"Valid messages sent / handled per second (" + std::to_string(f.clients) + " clients)",
       kNone,
       measured ? Fmt("%.1f", f.sentPerSecond) + " / " + Fmt("%.1f", f.validPerSecond)
                : "not measured: " + f.loadFailure,
       kNone, kNone});
  rows.push_back({"Invalid texts handled per second (reads that raised an error)", kNone,
                  measured ? Fmt("%.1f", f.invalidPerSecond) + " (" + Count(f.invalidReads) + ")"
                           : LoadNone(f),
                  kNone, kNone});
  std::optional<bool> latencyMet;
  const double twoFrames = 2.0 * kFrameIntervalMs;
  if (measured && !f.latencies.carriedMs.empty()) latencyMet = lat.p99 < twoFrames;
  rows.push_back({"Message-to-frame latency, median", kNone,
                  measured ? Fmt("%.2f ms", lat.median) : LoadNone(f), kNone, kNone});
  rows.push_back({"Message-to-frame latency, 99th percentile", kNone,
                  measured ? Fmt("%.2f ms", lat.p99) : LoadNone(f),
                  Fmt("< 2 frame intervals = %g ms", twoFrames), Verdict(latencyMet)});
  rows.push_back({"Frames pulsing a message's own widths: count, latency median / 99th percentile",
                  kNone,
                  measured ? Count(f.latencies.ownMs.size()) + ", " + Fmt("%.2f", own.median) +
                                 " / " + Fmt("%.2f ms", own.p99)
                           : LoadNone(f),
                  kNone, kNone});
}

std::string BusyNone(const BusyFigures& b) {
  return b.measured ? kNone : "not measured";
}

std::string Policy(bool realtime, bool memoryLocked) {
  if (!realtime) return "normal (`SCHED_OTHER`)";
  return "`SCHED_FIFO` " + std::to_string(platform::kRealtimePriority) +
         (memoryLocked ? ", memory locked" : ", memory not locked");
}

std::string Scheduling(const BusyFigures& b) {
  if (!b.measured) return "not measured: " + b.failure;
  return Policy(b.realtime, b.memoryLocked);
}

// p99 of the width error against p99 of the serialised spin less S: at
// real-time priority no more than 1.5 times.
std::optional<bool> FloorMet(const BusyFigures& rt) {
  if (!rt.measured || rt.serialisedLessS.empty()) return std::nullopt;
  return Summarize(rt.pulseErrors).p99 <= 1.5 * Summarize(rt.serialisedLessS).p99;
}

// p99 of the width error at real-time priority at least ten times lower
// than at normal priority.
std::optional<bool> GainMet(const BusyFigures& normal, const BusyFigures& rt) {
  if (!normal.measured || !rt.measured) return std::nullopt;
  return Summarize(normal.pulseErrors).p99 >= 10 * Summarize(rt.pulseErrors).p99;
}

// No page fault inside the real-time frames once memory is locked.
std::optional<bool> FaultsMet(const BusyFigures& rt) {
  if (!rt.measured || !rt.memoryLocked) return std::nullopt;
  return rt.minorFaults + rt.majorFaults == 0;
}

// Four frames make 100 ms, a period of many timers of the kernel and the
// host. Something that recurs on it meets the frames at the same place every
// fourth frame, and what follows a frame (the spins) elsewhere.
constexpr int kCycleFrames = 4;

// The 90th percentile of values recorded two to a frame, by the frame's place
// in each cycle of four grid ticks; "–" when they do not pair with the frames.
std::string ByCycle(const BusyFigures& b, const std::vector<double>& twoPerFrame) {
  const std::vector<Frame>& frames = b.frames.frames;
  if (frames.empty() || twoPerFrame.size() != 2 * frames.size()) return kNone;
  std::vector<double> places[kCycleFrames];
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const int64_t tick = (frames[i].startNs - b.gridOrigin) / kFrameIntervalNs;
    std::vector<double>& place = places[((tick % kCycleFrames) + kCycleFrames) % kCycleFrames];
    place.push_back(twoPerFrame[2 * i]);
    place.push_back(twoPerFrame[2 * i + 1]);
  }
  std::string text;
  for (const std::vector<double>& place : places) {
    const std::optional<double> p90 = Percentile(place, 90);
    text += (text.empty() ? "" : " / ") + (p90 ? Fmt("%.1f", *p90) : kNone);
  }
  return text + " µs";
}

// The 90th percentiles of values recorded two to a frame: "first / second µs".
std::string FirstAndSecond(const std::vector<double>& twoPerFrame) {
  std::vector<double> first, second;
  for (std::size_t i = 0; i < twoPerFrame.size(); ++i) {
    (i % 2 == 0 ? first : second).push_back(twoPerFrame[i]);
  }
  return Fmt("%.1f", Percentile(first, 90).value_or(0)) + " / " +
         Us(Percentile(second, 90).value_or(0));
}

std::string Ratio(double numerator, double denominator) {
  return denominator > 0 ? Fmt("%.1f ×", numerator / denominator) : kNone;
}

void BusyRowsOf(const Figures& f, std::vector<Row>& rows) {
  const BusyFigures& n = f.busyNormal;
  const BusyFigures& r = f.busyRealtime;
  const auto both = [&](const std::function<std::string(const BusyFigures&)>& cell) {
    return std::pair{n.measured ? cell(n) : BusyNone(n), r.measured ? cell(r) : BusyNone(r)};
  };
  const auto push = [&](std::string measure, std::pair<std::string, std::string> cells,
                        std::string target = kNone, std::string result = kNone) {
    rows.push_back({std::move(measure), std::move(cells.first), std::move(cells.second),
                    std::move(target), std::move(result)});
  };
  push("Scheduling of the frame thread", {Scheduling(n), Scheduling(r)});
  push("Frames on `Timer1` (ticks missed)", both([](const BusyFigures& b) {
         return Count(b.frames.frames.size()) + " (" +
                Count(static_cast<uint64_t>(b.frames.grid.missedTicks)) + ")";
       }));
  push("One `StartMeasurement`, the set-up cost S, median, timed right after frames",
       both([](const BusyFigures& b) {
         return Us(b.setupUs) + " (" + Count(b.setupSamples) + ")";
       }));
  push("Pulse width error, median",
       both([](const BusyFigures& b) { return Us(Summarize(b.pulseErrors).median); }));
  push("Pulse width error, 99th percentile",
       both([](const BusyFigures& b) { return Us(Summarize(b.pulseErrors).p99); }));
  push("Pulse width error, max",
       both([](const BusyFigures& b) { return Us(Summarize(b.pulseErrors).max); }));
  // A hump of a tenth of the pulses shows at the 90th percentile; the first
  // pulse comes straight from the timer's wake-up, the second does not.
  push("Pulse width error, 90th percentile: first / second pulse of the frame",
       both([](const BusyFigures& b) { return FirstAndSecond(b.pulseErrors); }));
  push("Pulse width error, 90th percentile by the frame's place in each 100 ms (4 grid ticks)",
       both([](const BusyFigures& b) { return ByCycle(b, b.pulseErrors); }));
  const auto spread = [](const std::vector<double>& v) {
    const Summary s = Summarize(v);
    return Fmt("%.1f", s.median) + " / " + Fmt("%.1f", s.p99) + " / " + Us(s.max);
  };
  const auto p99Ratio = [](const std::vector<double>& numerator,
                           const std::vector<double>& denominator) {
    return Ratio(Summarize(numerator).p99, Summarize(denominator).p99);
  };
  push(
      "Bare counter spin of the same length right after the frame, overrun: median / 99th "
      "percentile / max",
      both([&](const BusyFigures& b) { return spread(b.bareOverrunsUs); }));
  push(
      "Serialised spin of the same length right after the frame (`StartMeasurement`, then "
      "`ElapsedCycles`), overrun − S: median / 90th / 99th percentile / max",
      both([](const BusyFigures& b) {
        const Summary s = Summarize(b.serialisedLessS);
        return Fmt("%.1f", s.median) + " / " +
               Fmt("%.1f", Percentile(b.serialisedLessS, 90).value_or(0)) + " / " +
               Fmt("%.1f", s.p99) + " / " + Us(s.max);
      }));
  // The first serialised spin follows the bare ones, a stretch without a
  // single trapped instruction; the second follows the first.
  push("Serialised spin overrun − S, 90th percentile: first / second spin after the frame",
       both([](const BusyFigures& b) { return FirstAndSecond(b.serialisedLessS); }));
  push(
      "Serialised spin overrun − S, 90th percentile by the place in each 100 ms of the frame "
      "it followed",
      both([](const BusyFigures& b) { return ByCycle(b, b.serialisedLessS); }));
  push("Width error ÷ serialised spin overrun − S, at the 99th percentile",
       both([&](const BusyFigures& b) { return p99Ratio(b.pulseErrors, b.serialisedLessS); }),
       "≤ 1.5 × at real-time priority", Verdict(FloorMet(r)));
  push("Serialised spin overrun − S ÷ bare spin overrun, at the 99th percentile",
       both([&](const BusyFigures& b) { return p99Ratio(b.serialisedLessS, b.bareOverrunsUs); }));
  push("Width error ÷ bare spin overrun, at the 99th percentile",
       both([&](const BusyFigures& b) { return p99Ratio(b.pulseErrors, b.bareOverrunsUs); }));
  push("Width error at the 99th percentile, normal ÷ real-time priority",
       {kNone, n.measured && r.measured
                   ? Ratio(Summarize(n.pulseErrors).p99, Summarize(r.pulseErrors).p99)
                   : BusyNone(r)},
       "≥ 10 ×", Verdict(GainMet(n, r)));
  push("Page faults inside frames, minor / major", both([](const BusyFigures& b) {
         return Count(b.minorFaults) + " / " + Count(b.majorFaults);
       }),
       "0 at real-time priority with memory locked", Verdict(FaultsMet(r)));
  push("Frame-start lateness, median / 99th percentile / max", both([](const BusyFigures& b) {
         const Summary s = Summarize(b.frames.grid.latenessMs);
         return Fmt("%.0f", s.median * 1e3) + " / " + Fmt("%.0f", s.p99 * 1e3) + " / " +
                LatenessUs(s.max);
       }));
}

void MemoryRows(const Figures& f, std::vector<Row>& rows) {
  const double peakMB = static_cast<double>(f.peakKiB) * 1024 / 1e6;
  rows.push_back({"Peak resident memory of the server process (whole run)", kNone,
                  Fmt("%.1f MB", peakMB), "< 60 MB", Verdict(peakMB < 60)});
}

}  // namespace

Analysed Analyse(std::vector<Frame> frames, int64_t originNs) {
  Analysed a;
  std::vector<int64_t> starts;
  for (const Frame& f : frames) starts.push_back(f.startNs);
  a.grid = AgainstGrid(starts, originNs, kFrameIntervalNs);
  a.widthErrors = WidthErrorsUs(frames, kMaxWaitMs);
  a.frames = std::move(frames);
  return a;
}

double MeanPeriodMs(const std::vector<Frame>& frames) {
  if (frames.size() < 2) return 0;
  return static_cast<double>(frames.back().startNs - frames.front().startNs) / 1e6 /
         static_cast<double>(frames.size() - 1);
}

BusyFigures BusyFiguresOf(BusyRun run) {
  BusyFigures b;
  b.failure = std::move(run.failure);
  b.realtime = run.realtime;
  b.memoryLocked = run.memoryLocked;
  b.measured = b.failure.empty() && run.frames.size() >= 2 && run.costs.starts > 0;
  if (b.failure.empty() && !b.measured) b.failure = "too few frames or set-up samples";
  b.setupUs = run.costs.startUs;
  b.setupSamples = run.costs.starts;
  b.gridOrigin = run.gridOrigin;
  b.frames = Analyse(std::move(run.frames), run.gridOrigin);
  // A pulse's set-up comes before its edge; a spin's lies within its time.
  b.pulseErrors = b.frames.widthErrors;
  b.bareOverrunsUs = std::move(run.bareOverrunsUs);
  for (const double o : run.serialisedOverrunsUs) b.serialisedLessS.push_back(o - b.setupUs);
  b.minorFaults = run.minorFaults;
  b.majorFaults = run.majorFaults;
  return b;
}

Figures FiguresOf(Measurements m) {
  Figures f;
  f.scheduling = std::move(m.scheduling);
  f.busyPrograms = m.busyPrograms;
  f.busyNormal = BusyFiguresOf(std::move(m.busyNormal));
  f.busyRealtime = BusyFiguresOf(std::move(m.busyRealtime));
  f.idleCosts = m.idleCosts;
  f.loadCosts = m.loadCosts;
  f.direct = Analyse(std::move(m.widthFrames), m.gridOrigin);
  f.servo = Analyse(std::move(m.servoFrames), m.gridOrigin);
  f.idle = Analyse(std::move(m.idleFrames), m.gridOrigin);
  f.idleMeanPeriodMs = MeanPeriodMs(f.idle.frames);
  f.reference = std::move(m.reference);
  f.referenceFailure = std::move(m.referenceFailure);
  f.loadMeasured = m.record.has_value();
  f.loadFailure = std::move(m.loadFailure);
  f.clients = m.clients;
  f.peakKiB = m.peakKiB;

  std::vector<Frame> sending;
  if (m.record) {
    for (const Frame& frame : m.loadFrames) {
      if (frame.startNs >= m.record->startNs && frame.startNs <= m.record->endNs) {
        sending.push_back(frame);
      }
    }
  }
  f.loaded = Analyse(std::move(sending), m.gridOrigin);
  if (f.HaveLoad()) f.loadMeanPeriodMs = MeanPeriodMs(f.loaded.frames);
  if (!m.record) return f;

  const LoadRecord& record = *m.record;
  std::vector<FrameMark> marks;
  for (const Frame& frame : m.loadFrames) {
    marks.push_back({frame.startNs, MessageOfWidths(frame.width1Ms, frame.width2Ms)});
  }
  f.latencies = MatchLatencies(marks, record.sent);
  const double seconds = static_cast<double>(record.endNs - record.startNs) / 1e9;
  uint64_t valid = 0;
  for (const Read& r : m.reads) {
    if (r.ns < record.startNs || r.ns > record.endNs) continue;
    r.invalid ? ++f.invalidReads : ++valid;
  }
  // Sends the clients made up for after the end are not counted: the rate is
  // what they kept.
  const auto inTime = std::count_if(record.sent.begin(), record.sent.end(),
                                    [&](const Sent& s) { return s.ns <= record.endNs; });
  f.sentPerSecond = static_cast<double>(inTime) / seconds;
  f.validPerSecond = static_cast<double>(valid) / seconds;
  f.invalidPerSecond = static_cast<double>(f.invalidReads) / seconds;
  f.pageUpdatesPerSecond = static_cast<double>(record.pageUpdates) / seconds;
  return f;
}

std::string Heading(const Figures& f, const std::string& date, const std::string& machine,
                    const std::string& loadAverage) {
  const ProgramScheduling& s = f.scheduling;
  return "Tivalo Server benchmark, " + date + ", on " + machine + "; load average " + loadAverage +
         " before the run.\n" + "Phases 1 to 3 at " +
         (s.realtime ? "real-time priority, as the program runs its frames: "
                     : "normal priority, as the program runs its frames where it does not get "
                       "real-time priority: ") +
         Policy(s.realtime, s.memoryLocked) + " (" + s.line + ").\n";
}

std::vector<Row> TableRows(const Figures& f) {
  std::vector<Row> rows;
  for (const auto section : {CostRows, PulseRows, FrameRows, ReferenceRows, LoadRows, MemoryRows}) {
    section(f, rows);
  }
  return rows;
}

std::vector<Row> BusyTableRows(const Figures& f) {
  std::vector<Row> rows;
  BusyRowsOf(f, rows);
  return rows;
}

std::vector<Row> WatchedTableRows(const Figures& plain, const Figures& watched) {
  std::vector<Row> rows;
  const auto cell = [](const Figures& f, const std::function<std::string()>& shown) {
    return f.HaveLoad() ? shown()
                        : "not measured" + (f.loadFailure.empty() ? "" : ": " + f.loadFailure);
  };
  const Summary pw = Summarize(plain.loaded.widthErrors),
                ww = Summarize(watched.loaded.widthErrors);
  const Summary pl = Summarize(plain.latencies.carriedMs),
                wl = Summarize(watched.latencies.carriedMs);
  const Summary pg = Summarize(plain.loaded.grid.latenessMs);
  const Summary wg = Summarize(watched.loaded.grid.latenessMs);
  const bool both = plain.HaveLoad() && watched.HaveLoad();
  rows.push_back({"Pulses for the width error (frames on `Timer1`)",
                  cell(plain, [&] { return Count(plain.loaded.widthErrors.size()); }),
                  cell(watched, [&] { return Count(watched.loaded.widthErrors.size()); }), kNone,
                  kNone});
  rows.push_back({"Pulse width error, median", cell(plain, [&] { return Us(pw.median); }),
                  cell(watched, [&] { return Us(ww.median); }), kNone, kNone});
  rows.push_back({"Pulse width error, 99th percentile", cell(plain, [&] { return Us(pw.p99); }),
                  cell(watched, [&] { return Us(ww.p99); }), "watched ≤ not watched",
                  both ? Verdict(ww.p99 <= pw.p99) : Verdict(std::nullopt)});
  rows.push_back({"Pulse width error, max", cell(plain, [&] { return Us(pw.max); }),
                  cell(watched, [&] { return Us(ww.max); }), kNone, kNone});
  rows.push_back({"Frame-start lateness, 99th percentile",
                  cell(plain, [&] { return LatenessUs(pg.p99); }),
                  cell(watched, [&] { return LatenessUs(wg.p99); }), kNone, kNone});
  rows.push_back({"Message-to-frame latency, median",
                  cell(plain, [&] { return Fmt("%.2f ms", pl.median); }),
                  cell(watched, [&] { return Fmt("%.2f ms", wl.median); }), kNone, kNone});
  rows.push_back({"Message-to-frame latency, 99th percentile",
                  cell(plain, [&] { return Fmt("%.2f ms", pl.p99); }),
                  cell(watched, [&] { return Fmt("%.2f ms", wl.p99); }),
                  Fmt("< 2 frame intervals = %g ms", 2.0 * kFrameIntervalMs),
                  both ? Verdict(pl.p99 < 2.0 * kFrameIntervalMs && wl.p99 < 2.0 * kFrameIntervalMs)
                       : Verdict(std::nullopt)});
  rows.push_back({"Updates pushed to the page per second", kNone,
                  cell(watched, [&] { return Fmt("%.1f", watched.pageUpdatesPerSecond); }), "≤ 10",
                  watched.HaveLoad() ? Verdict(watched.pageUpdatesPerSecond <= 10.05)
                                     : Verdict(std::nullopt)});
  return rows;
}

std::string MarkdownTable(const std::vector<Row>& rows, const std::string& first,
                          const std::string& second) {
  std::string text = "| Measure | " + first + " | " + second +
                     " | Target | Result |\n"
                     "|---|---:|---:|---|---|\n";
  for (const Row& r : rows) {
    text += "| " + r.measure + " | " + r.idle + " | " + r.load + " | " + r.target + " | " +
            r.result + " |\n";
  }
  return text;
}

std::string Verdict(std::optional<bool> met) {
  if (!met) return "not measured";
  return *met ? "met" : "**missed**";
}

std::string Verdicts(bool idle, std::optional<bool> load) {
  if (!load || *load == idle) return Verdict(idle);
  return "idle " + Verdict(idle) + ", under load " + Verdict(load);
}

std::string Fmt(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

std::string Count(uint64_t n) {
  std::string digits = std::to_string(n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<std::size_t>(i), ",");
  }
  return digits;
}

std::vector<Panel> HistogramPanels(const Figures& f) {
  const QColor idleColour(31, 119, 180), loadColour(214, 39, 40);
  const double S = f.idleCosts.startUs, R = f.idleCosts.readUs;
  std::vector<Panel> panels{
      {QStringLiteral("Pulse width error (measured minus requested)"),
       QStringLiteral("µs (idle set-up cost S = %1 µs, counter read R = %2 µs)")
           .arg(QString::number(S, 'f', 1), QString::number(R, 'f', 1)),
       {{QStringLiteral("idle, back to back"), idleColour, f.direct.widthErrors},
        {QStringLiteral("under load"), loadColour, f.loaded.widthErrors}}},
      {QStringLiteral("Frame period (start to start)"),
       QStringLiteral("ms"),
       {{QStringLiteral("idle"), idleColour, f.idle.grid.periodMs},
        {QStringLiteral("under load"), loadColour, f.loaded.grid.periodMs}}}};
  const QColor pulseColour(214, 39, 40), bareColour(127, 127, 127), serialColour(44, 160, 44);
  const auto busyPanel = [&](const BusyFigures& b, const QString& priority) {
    return Panel{QStringLiteral("Other programs busy, %1 priority").arg(priority),
                 QStringLiteral("µs over the width (set-up cost S = %1 µs)")
                     .arg(QString::number(b.setupUs, 'f', 1)),
                 {{QStringLiteral("pulse width error"), pulseColour, b.pulseErrors},
                  {QStringLiteral("serialised spin − S"), serialColour, b.serialisedLessS},
                  {QStringLiteral("bare counter spin"), bareColour, b.bareOverrunsUs}}};
  };
  if (f.busyNormal.measured) panels.push_back(busyPanel(f.busyNormal, QStringLiteral("normal")));
  if (f.busyRealtime.measured) {
    panels.push_back(busyPanel(f.busyRealtime, QStringLiteral("real-time")));
  }
  return panels;
}

}  // namespace bench
