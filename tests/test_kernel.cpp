// The Linux stand-in for the kernel's clocks and sleep.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <cstdint>

#include "platform/Kernel.h"

namespace {

TEST(LinuxKernel, CountersFollowTheMonotonicClock) {
  platform::LinuxKernel kernel;
  int64_t frequency = 0, q0 = 0, q1 = 0, q2 = 0;
  ASSERT_TRUE(kernel.QueryPerformanceFrequency(frequency));
  EXPECT_EQ(frequency, 1'000'000'000);

  ASSERT_TRUE(kernel.QueryPerformanceCounter(q0));
  // Read between two counter values, so the tick must lie between them as well.
  const uint32_t tick = kernel.GetTickCount();
  ASSERT_TRUE(kernel.QueryPerformanceCounter(q1));
  // Milliseconds of the same clock, cut to 32 bits.
  const auto ms0 = static_cast<uint32_t>(q0 / 1'000'000);
  const auto ms1 = static_cast<uint32_t>(q1 / 1'000'000);
  // Unsigned differences stay right when the 32-bit count wraps: from 4294967295 to 1 is 2.
  EXPECT_LE(uint32_t(tick - ms0), uint32_t(ms1 - ms0));

  kernel.Sleep(20);
  ASSERT_TRUE(kernel.QueryPerformanceCounter(q2));
  EXPECT_GE(q2 - q1, 20'000'000);
}

volatile sig_atomic_t alarms = 0;

// The signal arrives after about 10 ms of a 100 ms sleep. A sleep that ended there would fail the
// final check, so the remaining time has to be slept as well.
TEST(LinuxKernel, SleepSleepsOnAfterASignal) {
  struct sigaction action {
  }, previous{};
  action.sa_handler = [](int) { alarms = alarms + 1; };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  alarms = 0;
  // The zero interval makes the timer fire once, which the count of one alarm relies on.
  const itimerval shot{{0, 0}, {0, 10'000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &shot, nullptr), 0);

  platform::LinuxKernel kernel;
  int64_t before = 0, after = 0;
  kernel.QueryPerformanceCounter(before);
  kernel.Sleep(100);
  kernel.QueryPerformanceCounter(after);
  sigaction(SIGALRM, &previous, nullptr);

  EXPECT_EQ(alarms, 1);
  EXPECT_GE(after - before, 100'000'000);
}

}  // namespace
