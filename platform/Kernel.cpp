/*
 * Serves the timer calls from CLOCK_MONOTONIC, so setting the wall clock does not disturb measured
 * intervals. A failed clock read makes the counter return false, while GetTickCount has no failure
 * result and throws.
 */
#include "platform/Kernel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/SystemError.h"

namespace platform {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

bool ReadMonotonic(timespec& now) {
  return clock_gettime(CLOCK_MONOTONIC, &now) == 0;
}

}  // namespace

bool LinuxKernel::QueryPerformanceFrequency(int64_t& frequency) {
  frequency = kNanosecondsPerSecond;
  return true;
}

bool LinuxKernel::QueryPerformanceCounter(int64_t& count) {
  timespec now;
  if (!ReadMonotonic(now)) return false;
  count = static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
  return true;
}

void LinuxKernel::Sleep(uint32_t milliseconds) {
  // 1500 ms becomes 1 s and 500,000,000 ns; nanosleep refuses a nanosecond part of a full second
  // or more.
  timespec request{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1'000'000};
  timespec remaining;
  // A signal cuts the sleep short; the rest is slept after it.
  while (nanosleep(&request, &remaining) != 0) {
    if (errno != EINTR) throw ESystemError(errno, "nanosleep");
    request = remaining;
  }
}

uint32_t LinuxKernel::GetTickCount() {
  timespec now;
  if (!ReadMonotonic(now)) throw ESystemError(errno, "clock_gettime");
  const uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
  // Keeps the low 32 bits, so the count wraps to 0 about every 49.7 days.
  return static_cast<uint32_t>(ms);
}

void LinuxKernel::ExitProcess(int code) {
  std::_Exit(code);
}

}  // namespace platform
