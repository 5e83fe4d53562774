#pragma once
// Bounds how often a repeated report may be written: a burst of lines, then
// one more line per interval; what is held back is counted, so the next line
// can say how many were left out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace platform {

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

}  // namespace platform
