#include "platform/Timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cstdint>
#include <ctime>
#include <memory>

#include "platform/Application.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

timespec FromNs(int64_t ns) {
  return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

int64_t MonotonicNs() {
  timespec now{};
  CheckCall(::clock_gettime(CLOCK_MONOTONIC, &now), "clock_gettime");
  return int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

}  // namespace

// An absolute-deadline timerfd: the expiries stay on the grid laid down when
// the timer was enabled, whatever the handlers cost, and one read collects
// every expiry that fell due meanwhile.
struct TTimer::Impl {
  UniqueFd fd;
  // Declared after fd: it must stop watching before the descriptor closes.
  std::unique_ptr<QSocketNotifier> notifier;
  bool enabled = false;

  // Disarming clears the count already; reading it as well keeps an expiry
  // from before the disable out of any later tick, whatever the kernel does.
  void Drain() const {
    uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd.Get(), &expirations, sizeof expirations);
  }
};

TTimer::TTimer(int intervalMs, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>()), interval_(intervalMs) {
  impl_->fd = UniqueFd(
      CheckCall(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd_create"));
  impl_->notifier = std::make_unique<QSocketNotifier>(impl_->fd.Get(), QSocketNotifier::Read);
  impl_->notifier->setEnabled(false);

  connect(impl_->notifier.get(), &QSocketNotifier::activated, this, [this] {
    uint64_t expirations = 0;
    if (::read(impl_->fd.Get(), &expirations, sizeof expirations) != sizeof expirations) return;
    // One call however many expiries the read reports: ticks never pile up.
    // Nothing of this object is touched after the handler, which may delete it.
    if (OnTimer) Dispatch(OnTimer);
  });
}

TTimer::~TTimer() = default;

void TTimer::SetEnabled(bool enabled) {
  if (enabled == impl_->enabled) return;
  if (enabled) {
    // An interval of zero or less never ticks.
    if (interval_ > 0) {
      const int64_t intervalNs = int64_t{interval_} * 1'000'000;
      itimerspec deadline{};
      deadline.it_interval = FromNs(intervalNs);
      deadline.it_value = FromNs(MonotonicNs() + intervalNs);
      CheckCall(::timerfd_settime(impl_->fd.Get(), TFD_TIMER_ABSTIME, &deadline, nullptr),
                "timerfd_settime");
      impl_->notifier->setEnabled(true);
    }
    impl_->enabled = true;
  } else {
    const itimerspec disarm{};
    CheckCall(::timerfd_settime(impl_->fd.Get(), 0, &disarm, nullptr), "timerfd_settime");
    impl_->Drain();
    impl_->notifier->setEnabled(false);
    impl_->enabled = false;
  }
}

bool TTimer::Enabled() const {
  return impl_->enabled;
}

}  // namespace platform
