#pragma once
// The control page's push channel held open as a browser holds it: the
// WebSocket handshake, then every update read and counted as it arrives.
#include <cstdint>
#include <string>

namespace bench {

class PageWatcher {
 public:
  // Connects to the page on loopback and completes the handshake by the
  // deadline (CLOCK_MONOTONIC); throws std::runtime_error.
  PageWatcher(uint16_t port, int64_t deadlineNs);
  ~PageWatcher();
  PageWatcher(const PageWatcher&) = delete;
  PageWatcher& operator=(const PageWatcher&) = delete;

  int Fd() const { return fd_; }
  // Reads what has arrived and counts the whole updates in it.
  void Drain();
  uint64_t Updates() const { return updates_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  uint64_t updates_ = 0;
};

}  // namespace bench
