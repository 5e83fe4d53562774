#pragma once
// A thread with an event loop of its own, for objects that must not wait on
// the window's thread. What it is handed, and what it hands back, passes a
// lock of ours, so ThreadSanitizer sees every hand-over.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class QEventLoop;

namespace platform {

class Mailbox;

class EventThread {
 public:
  // name: as ps -L shows it, at most 15 characters.
  explicit EventThread(const char* name);
  ~EventThread();
  EventThread(const EventThread&) = delete;
  EventThread& operator=(const EventThread&) = delete;

  // Runs work on the thread and returns once it has; what it throws is
  // thrown here.
  void Run(const std::function<void()>& work);
  // Runs work there once the loop runs, without waiting for it.
  void Post(std::function<void()> work);
  // Runs last on the thread, then ends its loop and joins it.
  void Stop(const std::function<void()>& last = {});

 private:
  void Loop(const char* name);

  std::mutex mutex_;
  std::condition_variable changed_;
  Mailbox* mailbox_ = nullptr;
  QEventLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace platform
