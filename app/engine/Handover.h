#pragma once
// The two lock-free channels between the faces' side and the frame thread:
// what to pulse goes in through a triple buffer, what was pulsed comes back
// through a bounded ring. Neither side ever waits for the other, allocates
// or takes a lock, so a stalled face can stall only itself.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// One writer, one reader, each always finding a whole value: the writer
// fills a buffer of its own and swaps it in; the reader swaps in the newest
// only when there is one.
template <class T>
class TripleBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit TripleBuffer(const T& initial = T{}) { buffers_.fill(initial); }

  // Writer side.
  T& Back() { return buffers_[back_]; }
  void Publish() { back_ = Index(middle_.exchange(back_ | kFresh, std::memory_order_acq_rel)); }
  void Write(const T& value) {
    Back() = value;
    Publish();
  }

  // Reader side: the newest value published, or the one read last.
  const T& Read() {
    if (middle_.load(std::memory_order_relaxed) & kFresh) {
      front_ = Index(middle_.exchange(front_, std::memory_order_acq_rel));
    }
    return buffers_[front_];
  }

 private:
  static constexpr unsigned kFresh = 4;
  static unsigned Index(unsigned word) { return word & 3u; }

  std::array<T, 3> buffers_;
  unsigned back_ = 0;
  std::atomic<unsigned> middle_{1};
  unsigned front_ = 2;
};

// One producer, one consumer, at most N - 1 entries; a push to a full ring
// fails, and the producer counts what it could not put in.
template <class T, std::size_t N>
class ReportRing {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(N >= 2 && (N & (N - 1)) == 0, "a power of two");

 public:
  bool Push(const T& value) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t next = (head + 1) & (N - 1);
    if (next == tail_.load(std::memory_order_acquire)) return false;
    slots_[head] = value;
    head_.store(next, std::memory_order_release);
    return true;
  }

  bool Pop(T& value) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return false;
    value = slots_[tail];
    tail_.store((tail + 1) & (N - 1), std::memory_order_release);
    return true;
  }

 private:
  std::array<T, N> slots_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};
