#pragma once
// Work handed to the thread that made the mailbox, from any thread, run
// there in order by its event loop. The threads meet under a lock of ours and
// an eventfd, never inside Qt's event queue alone, so that ThreadSanitizer,
// which does not see Qt's locks, sees every hand-over.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/UniqueFd.h"

class QSocketNotifier;
class QThread;

namespace platform {

class Mailbox {
 public:
  Mailbox();
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Runs work on the mailbox's thread once its loop runs, in the order
  // posted from each thread; whatever it throws is reported.
  void Post(std::function<void()> work);
  // At once when called on that thread, else as Post.
  void Run(std::function<void()> work);
  bool OnItsThread() const;
  // Work posted from other threads that has not run yet.
  std::size_t Waiting() const;

 private:
  void Drain();

  QThread* thread_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  UniqueFd wake_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace platform
