#include "platform/Mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <cstdint>

#include "platform/Application.h"
#include "platform/SystemError.h"

namespace platform {

Mailbox::Mailbox()
    : thread_(QThread::currentThread()),
      wake_(CheckCall(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd")),
      notifier_(std::make_unique<QSocketNotifier>(wake_.Get(), QSocketNotifier::Read)) {
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this] { Drain(); });
}

Mailbox::~Mailbox() {
  notifier_.reset();
}

bool Mailbox::OnItsThread() const {
  return QThread::currentThread() == thread_;
}

std::size_t Mailbox::Waiting() const {
  const std::lock_guard lock(mutex_);
  return work_.size();
}

void Mailbox::Post(std::function<void()> work) {
  // From its own thread Qt's queue is enough, and posted events see it.
  if (OnItsThread()) {
    QMetaObject::invokeMethod(
        notifier_.get(), [work = std::move(work)] { Dispatch(work); }, Qt::QueuedConnection);
    return;
  }
  bool first = false;
  {
    const std::lock_guard lock(mutex_);
    first = work_.empty();
    work_.push_back(std::move(work));
  }
  // One wake-up for whatever waits; the counter cannot come near its end.
  if (!first) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

void Mailbox::Run(std::function<void()> work) {
  if (OnItsThread()) {
    Dispatch(work);
    return;
  }
  Post(std::move(work));
}

void Mailbox::Drain() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_.Get(), &count, sizeof count);
  std::deque<std::function<void()>> work;
  {
    const std::lock_guard lock(mutex_);
    work.swap(work_);
  }
  // Taken out first: a piece of work may post more.
  for (auto& w : work) Dispatch(w);
}

}  // namespace platform
