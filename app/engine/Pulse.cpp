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
  if (HRTimer::CyclesPerSecond > 0) {
    HRTimer::StartMeasurement(clock.measurement);
  } else {
    clock.monotonicStart = MonotonicSeconds();
  }
}

void waitms(TPulseClock& clock, double ms) {
  const double limit = ms < kMaxWaitMs ? ms : kMaxWaitMs;
  if (HRTimer::CyclesPerSecond > 0) {
    while (limit * 10000 > HRTimer::ElapsedSeconds(clock.measurement) * 10000000) {
    }
    return;
  }
  // Without a valid counter rate the counter cannot time a pulse; the
  // monotonic clock keeps the widths instead of holding the thread for ever.
  while (limit * 10000 > (MonotonicSeconds() - clock.monotonicStart) * 10000000) {
  }
}
