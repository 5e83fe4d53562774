// The busy phase's table, normal against real-time priority, and the heading
// that names the priority the frames ran at.
#include <QColor>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

#include "app/engine/Pulse.h"
#include "bench/Report.h"
#include "bench/ReportText.h"
#include "platform/Realtime.h"

namespace bench {
namespace {

constexpr int64_t kFrameIntervalNs = int64_t{kFrameIntervalMs} * 1'000'000;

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

}  // namespace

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

std::vector<Row> BusyTableRows(const Figures& f) {
  std::vector<Row> rows;
  BusyRowsOf(f, rows);
  return rows;
}

}  // namespace bench
