// The frame timer on a real event loop. Times are taken on CLOCK_MONOTONIC in
// the handlers; bounds are loose enough for a busy machine and only catch
// gross faults: early ticks, bursts, a restarted phase, ticks after disable.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <functional>
#include <vector>

#include "platform/Ansi.h"
#include "platform/Exceptions.h"
#include "platform/Timer.h"
#include "recording/Clock.h"
#include "tests/support/Errors.h"
#include "tests/support/EventLoop.h"

namespace {

using recording::NowNs;
using support::PumpFor;
using support::PumpUntil;

constexpr int64_t Ms(double ms) {
  return static_cast<int64_t>(ms * 1'000'000);
}

void BusyWaitUntil(int64_t ns) {
  while (NowNs() < ns) {
  }
}

class Timer : public ::testing::Test {
 protected:
  void SetUp() override { support::EnsureApp(); }
};

// Records the time of every tick.
struct TickLog {
  std::vector<int64_t> times;
  std::function<void()> Handler() {
    return [this] { times.push_back(NowNs()); };
  }
  // One expiry per tick at least: the k-th tick never comes before
  // t0 + k * interval, t0 taken just before the enable.
  void ExpectNeverEarly(int64_t t0, int intervalMs) const {
    for (size_t k = 0; k < times.size(); ++k) {
      EXPECT_GE(times[k], t0 + static_cast<int64_t>(k + 1) * Ms(intervalMs)) << "tick " << k + 1;
    }
  }
};

TEST_F(Timer, TicksComeOnTheGridFromEnableNeverEarly) {
  constexpr int kInterval = 10;
  platform::TTimer timer(kInterval);
  TickLog log;
  timer.OnTimer = log.Handler();
  EXPECT_FALSE(timer.Enabled());

  const int64_t t0 = NowNs();
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Enabled());
  PumpFor(205);
  const int64_t t1 = NowNs();
  timer.SetEnabled(false);

  ASSERT_GE(log.times.size(), 5u) << "ticks far too rare";
  log.ExpectNeverEarly(t0, kInterval);
  EXPECT_LE(log.times.size(), static_cast<size_t>((t1 - t0) / Ms(kInterval)));
}

TEST_F(Timer, TicksDueDuringALongHandlerComeOnceAfterIt) {
  constexpr int kInterval = 20;
  platform::TTimer timer(kInterval);
  std::vector<int64_t> times;
  const int64_t t0 = NowNs();
  // The first handler runs past three more expiries, ending 0.2 intervals
  // after the grid point t0 + 4 intervals.
  const int64_t busyEnd = t0 + Ms(4.2 * kInterval);
  timer.OnTimer = [&] {
    times.push_back(NowNs());
    if (times.size() == 1) BusyWaitUntil(busyEnd);
  };
  timer.SetEnabled(true);
  PumpUntil([&] { return NowNs() > t0 + Ms(8.5 * kInterval); }, 1000);
  timer.SetEnabled(false);

  ASSERT_FALSE(times.empty());
  if (times.front() > t0 + Ms(2 * kInterval)) GTEST_SKIP() << "machine too busy to judge";
  size_t justAfter = 0, afterwards = 0;
  for (size_t k = 1; k < times.size(); ++k) {
    if (times[k] < busyEnd + Ms(0.5 * kInterval)) ++justAfter;
    if (times[k] <= t0 + Ms(8.5 * kInterval)) ++afterwards;
  }
  // Before the grid point t0 + 5 intervals only the one tick that fell due
  // during the handler may come; a burst would bring three.
  EXPECT_LE(justAfter, 1u);
  EXPECT_GE(afterwards, 1u);
  // That tick plus one each at 5, 6, 7 and 8 intervals.
  EXPECT_LE(afterwards, 5u);
}

TEST_F(Timer, EnablingAnEnabledTimerKeepsItsPhase) {
  constexpr int kInterval = 20;
  platform::TTimer timer(kInterval);
  TickLog log;
  timer.OnTimer = log.Handler();
  const int64_t t0 = NowNs();
  timer.SetEnabled(true);
  const int64_t enabled = NowNs();  // the grid starts between t0 and this
  // Enabled again before every turn of the loop, far more often than the
  // interval: a timer that restarted its phase would never reach a deadline.
  // A turn that starts two intervals after the enable or the latest tick has
  // an expiry waiting, however late the machine let it run, and brings its
  // tick; a restarted timer would have dropped it. Turns that may come
  // before the next expiry prove nothing and are not judged.
  int64_t since = enabled;
  int emptyDueTurns = 0;
  while (log.times.size() < 3 && emptyDueTurns < 3) {
    const bool due = NowNs() >= since + Ms(2 * kInterval);
    const size_t before = log.times.size();
    timer.SetEnabled(true);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (log.times.size() > before) {
      since = log.times.back();
    } else if (due) {
      ++emptyDueTurns;
    }
  }
  timer.SetEnabled(false);

  ASSERT_EQ(log.times.size(), 3u) << "expiries dropped by enabling again";
  log.ExpectNeverEarly(t0, kInterval);  // against the first enable
}

TEST_F(Timer, DisableStopsTicksEvenFromTheHandlerAndEnableStartsANewPhase) {
  constexpr int kInterval = 10;
  platform::TTimer timer(kInterval);
  int ticks = 0;
  timer.OnTimer = [&] {
    if (++ticks == 2) {
      // Let more expiries fall due, then switch off: none of them may come.
      BusyWaitUntil(NowNs() + Ms(2.5 * kInterval));
      timer.SetEnabled(false);
    }
  };
  timer.SetEnabled(true);
  PumpUntil([&] { return ticks >= 2; }, 1000);
  ASSERT_EQ(ticks, 2);
  EXPECT_FALSE(timer.Enabled());
  PumpFor(6 * kInterval);
  EXPECT_EQ(ticks, 2);

  std::vector<int64_t> times;
  timer.OnTimer = [&] { times.push_back(NowNs()); };
  const int64_t restart = NowNs();
  timer.SetEnabled(true);
  PumpUntil([&] { return !times.empty(); }, 1000);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0], restart + Ms(kInterval));

  timer.SetEnabled(false);
  timer.SetEnabled(false);
  PumpFor(4 * kInterval);
  EXPECT_EQ(times.size(), 1u);
}

TEST_F(Timer, DestroyingTheTimerInsideItsHandlerIsSafe) {
  constexpr int kInterval = 5;
  auto* timer = new platform::TTimer(kInterval);
  QPointer<platform::TTimer> watch(timer);
  int ticks = 0;
  timer->OnTimer = [&ticks, timer] {
    ++ticks;
    // Expiries still pending in the descriptor must die with the timer.
    BusyWaitUntil(NowNs() + Ms(3 * kInterval));
    delete timer;
  };
  timer->SetEnabled(true);
  PumpUntil([&] { return watch.isNull(); }, 1000);
  ASSERT_TRUE(watch.isNull());
  PumpFor(5 * kInterval);
  EXPECT_EQ(ticks, 1);
}

TEST_F(Timer, AThrowingHandlerIsReportedAndTheTimerRunsOn) {
  support::ErrorCapture errors(QStringLiteral("Tivalo"));

  platform::TTimer timer(5);
  int ticks = 0;
  timer.OnTimer = [&] {
    if (++ticks == 1) throw platform::Exception(platform::Utf8ToAnsi("Ausgabe gestört"));
  };
  timer.SetEnabled(true);
  PumpUntil([&] { return ticks >= 3; }, 1000);

  EXPECT_GE(ticks, 3);
  EXPECT_TRUE(timer.Enabled());
  ASSERT_EQ(errors.shown().size(), 1u);
  EXPECT_EQ(errors.presenter.captions[0] + ": " + errors.shown()[0],
            QString::fromUtf8("Tivalo: Ausgabe gestört."));
}

}  // namespace
