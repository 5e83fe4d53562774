#pragma once
// The one clock of the benchmark: the port writes, the counter costs, the
// reads and the load clients' sends are all stamped with it.
#include <time.h>

#include <cstdint>

namespace bench {

inline int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace bench
