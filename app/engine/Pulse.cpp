#include "app/engine/Pulse.h"

#include <ctime>

namespace {

double MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

void StartPulse(TPulseClock& clock) {
  if (HRTimer::CyclesPerSecond > 0) HRTimer::StartMeasurement(clock.measurement);
}

// The pulse begins when the rising write lands, and the thread may lose the
// processor between its start count and that write. The first reading after
// the write is the earliest count surely past the edge: the wait runs from it,
// less what one read costs, so a late edge delays the fall as well. Without
// a delay that start lies just after the start count, by the write.
void AnchorPulse(TPulseClock& clock) {
  if (HRTimer::CyclesPerSecond > 0) {
    HRTimer::TMeasurement& m = clock.measurement;
    HRTimer::ElapsedCycles(m);
    const int64_t write = m.LastCount - m.StartCount - m.Overhead;
    clock.writeMs = write > 0 ? static_cast<double>(write) * 1000.0 /
                                    static_cast<double>(HRTimer::CyclesPerSecond)
                              : 0.0;
    m.StartCount = m.LastCount - m.Overhead;
    return;
  }
  // Without a valid counter rate the counter cannot time a pulse; the
  // monotonic clock keeps the widths instead of holding the thread for ever.
  clock.monotonicStart = MonotonicSeconds();
  clock.writeMs = 0;
}

void waituntil(TPulseClock& clock, double limit) {
  if (HRTimer::CyclesPerSecond > 0) {
    HRTimer::TMeasurement& m = clock.measurement;
    double elapsed = 0;
    while (limit * 10000 > elapsed * 10000000) elapsed = HRTimer::ElapsedSeconds(m);
    return;
  }
  while (limit * 10000 > (MonotonicSeconds() - clock.monotonicStart) * 10000000) {
  }
}

void waitms(TPulseClock& clock, double ms) {
  AnchorPulse(clock);
  waituntil(clock, ms < kMaxWaitMs ? ms : kMaxWaitMs);
}
