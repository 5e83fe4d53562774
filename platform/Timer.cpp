#include "platform/Timer.h"

#include <QTimer>

#include "platform/Application.h"

namespace platform {

struct TTimer::Impl {
  QTimer timer;
};

TTimer::TTimer(int intervalMs, QObject* parent)
    : QObject(parent), impl_(new Impl), interval_(intervalMs) {
  impl_->timer.setTimerType(Qt::PreciseTimer);
  impl_->timer.setInterval(intervalMs);
  connect(&impl_->timer, &QTimer::timeout, this, [this] {
    if (OnTimer) Dispatch(OnTimer);
  });
}

TTimer::~TTimer() { delete impl_; }

void TTimer::SetEnabled(bool enabled) {
  if (enabled) {
    // start() would restart the phase.
    if (!impl_->timer.isActive()) impl_->timer.start();
  } else {
    impl_->timer.stop();
  }
}

bool TTimer::Enabled() const { return impl_->timer.isActive(); }

}  // namespace platform
