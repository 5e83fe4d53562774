// From what a run recorded to its figures: frames against their grid, width
// errors, the busy halves, the load's latencies and rates.
#include <QColor>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

#include "app/engine/Pulse.h"
#include "bench/Report.h"
#include "platform/Realtime.h"

namespace bench {
namespace {

constexpr int64_t kFrameIntervalNs = int64_t{kFrameIntervalMs} * 1'000'000;

}  // namespace

// The grid and width figures are computed before frames is moved into the result; moving it first
// would leave them nothing to work on.
Analysed Analyse(std::vector<Frame> frames, int64_t originNs) {
  Analysed a;
  std::vector<int64_t> starts;
  for (const Frame& f : frames) starts.push_back(f.startNs);
  a.grid = AgainstGrid(starts, originNs, kFrameIntervalNs);
  a.widthErrors = WidthErrorsUs(frames, kMaxWaitMs);
  a.frames = std::move(frames);
  return a;
}

// Divides by the gaps, not the frames: five frames whose starts span 100 ms give 25 ms. Only the
// first and last start matter, and fewer than two frames give 0.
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
  // Must be decided before run.frames is moved away below.
  b.measured = b.failure.empty() && run.frames.size() >= 2 && run.costs.starts > 0;
  // The run's own failure is kept; this text is filled in only when the run gave no reason but
  // recorded too little.
  if (b.failure.empty() && !b.measured) b.failure = "too few frames or set-up samples";
  b.setupUs = run.costs.startUs;
  b.setupSamples = run.costs.starts;
  b.gridOrigin = run.gridOrigin;
  b.frames = Analyse(std::move(run.frames), run.gridOrigin);
  // A pulse's set-up comes before its edge; a spin's lies within its time.
  b.pulseErrors = b.frames.widthErrors;
  b.bareOverrunsUs = std::move(run.bareOverrunsUs);
  // Takes the mean set-up time off each serialised overrun: 12 µs with a set-up of 5 µs leaves 7
  // µs. An overrun shorter than the set-up comes out negative.
  for (const double o : run.serialisedOverrunsUs) b.serialisedLessS.push_back(o - b.setupUs);
  b.minorFaults = run.minorFaults;
  b.majorFaults = run.majorFaults;
  return b;
}

// Takes the measurements apart, moving the large lists out of m. loadFrames is only read, because
// it is needed twice: for the frames within the sending time and for the latency marks. Without a
// load record the function returns early and the latencies and rates keep their defaults.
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
      // Both ends of the sending time are included, so frames from before or after the load do not
      // enter its figures.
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
  // Marks come from all load frames, not just those in sending, so that a message sent shortly
  // before the end can still be matched to a frame that starts after it.
  for (const Frame& frame : m.loadFrames) {
    marks.push_back({frame.startNs, MessageOfWidths(frame.width1Ms, frame.width2Ms)});
  }
  f.latencies = MatchLatencies(marks, record.sent);
  // The divisor of every rate below. RunLoadClients refuses a sending time of zero or less, so its
  // records span a positive time.
  const double seconds = static_cast<double>(record.endNs - record.startNs) / 1e9;
  uint64_t valid = 0;
  for (const Read& r : m.reads) {
    // Reads outside the sending time are left out, so that both read rates cover the same span as
    // the sends: 30,000 valid reads in 30 s make 1,000 per second.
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

}  // namespace bench
