#pragma once
// The clock the recorders, the tests and the benchmark stamp events with.
#include <time.h>

#include <cstdint>

namespace recording {

inline int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace recording
