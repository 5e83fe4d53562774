#include "app/engine/Pulse.h"

#include <ctime>

#include "timing/HRTimer.h"

namespace {

double MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

void waitms(double ms) {
  const double limit = ms < kMaxWaitMs ? ms : kMaxWaitMs;
  if (HRTimer::CyclesPerSecond > 0) {
    HRTimer::TMeasurement m;
    HRTimer::StartMeasurement(m);
    while (limit * 10000 > HRTimer::ElapsedSeconds(m) * 10000000) {
    }
    return;
  }
  // Without a valid counter rate the counter cannot time a pulse; the
  // monotonic clock keeps the widths instead of holding the thread for ever.
  const double start = MonotonicSeconds();
  while (limit * 10000 > (MonotonicSeconds() - start) * 10000000) {
  }
}
