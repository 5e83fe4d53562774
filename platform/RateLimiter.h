#pragma once
// Bound how often a repeated report may be written; what is held back is
// counted, so that a later line can say how many were left out.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace platform {

// A burst of lines, then one more line per interval.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  RateLimiter(
      int burst, std::chrono::milliseconds interval,
      Clock clock = [] { return std::chrono::steady_clock::now(); })
      : burst_(burst),
        interval_(interval),
        clock_(std::move(clock)),
        tokens_(burst),
        last_(clock_()) {}

  // Whether this report may be written now; a refused one is counted.
  bool Allow() {
    Refill();
    if (tokens_ > 0) {
      --tokens_;
      return true;
    }
    ++suppressed_;
    return false;
  }

  // The reports refused since the last call.
  uint64_t TakeSuppressed() {
    const uint64_t n = suppressed_;
    suppressed_ = 0;
    return n;
  }

  // The end of an allowed line that counts the reports refused since the
  // last one: "; N weitere nicht gemeldet", or nothing when none were.
  std::string LeftOutNote() {
    const uint64_t n = TakeSuppressed();
    if (n == 0) return {};
    return "; " + std::to_string(n) + " weitere nicht gemeldet";
  }

 private:
  void Refill() {
    const auto now = clock_();
    if (interval_.count() <= 0 || now < last_) {
      last_ = now;
      return;
    }
    const auto earned = (now - last_) / interval_;
    if (earned <= 0) return;
    last_ += earned * interval_;
    tokens_ = earned >= burst_ - tokens_ ? burst_ : tokens_ + static_cast<int>(earned);
  }

  int burst_;
  std::chrono::steady_clock::duration interval_;
  Clock clock_;
  int tokens_;
  std::chrono::steady_clock::time_point last_;
  uint64_t suppressed_ = 0;
};

// At most perWindow lines in each window, a window opening with the first
// line after the last one ended. The error display cannot use RateLimiter:
// it promises "at most N lines a second" and writes its count of the lines
// left out when the second ends, so it needs a window whose end it can set a
// timer for; a bucket has no such end, and its burst on top of the refill
// would write more than N lines within one second.
class WindowLimiter {
 public:
  using Clock = RateLimiter::Clock;

  WindowLimiter(
      int perWindow, std::chrono::milliseconds window,
      Clock clock = [] { return std::chrono::steady_clock::now(); })
      : perWindow_(perWindow), window_(window), clock_(std::move(clock)) {}

  // Whether no window is open: none yet, or the last one has ended.
  bool Ended() const { return !open_ || clock_() - start_ >= window_; }
  // Opens a window now, with none of its lines used.
  void Restart() {
    start_ = clock_();
    open_ = true;
    used_ = 0;
  }
  // Whether this line may be written in the open window; a refused one is
  // counted.
  bool Allow() {
    if (used_ < perWindow_) {
      ++used_;
      return true;
    }
    ++suppressed_;
    return false;
  }
  // The lines refused since the last call.
  uint64_t TakeSuppressed() {
    const uint64_t n = suppressed_;
    suppressed_ = 0;
    return n;
  }
  // Until the open window ends, rounded up.
  std::chrono::milliseconds Remaining() const {
    const auto left = window_ - (clock_() - start_);
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(left));
  }

 private:
  int perWindow_;
  std::chrono::steady_clock::duration window_;
  Clock clock_;
  bool open_ = false;
  std::chrono::steady_clock::time_point start_;
  int used_ = 0;
  uint64_t suppressed_ = 0;
};

}  // namespace platform
