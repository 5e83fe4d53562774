#pragma once
// A port that records every byte written to it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/PortWriter.h"
#include "platform/PortWriters.h"
#include "recording/Clock.h"

namespace recording {

// A write as the port saw it, with the widths its frame waits for (those of
// the latest frame, outside one); its time is on the recorder's clock.
struct Write : platform::PortWrite {
  double width1Ms, width2Ms;
};

// The writes in order, read by any thread while the frames' thread appends:
// an entry is whole before it is counted.
class WriteLog {
 public:
  explicit WriteLog(std::size_t capacity) : slots_(capacity) {}
  std::size_t size() const { return count_.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return slots_.size(); }
  const Write& operator[](std::size_t i) const { return slots_[i]; }
  const Write& back() const { return slots_[size() - 1]; }
  const Write* begin() const { return slots_.data(); }
  const Write* end() const { return slots_.data() + size(); }
  operator std::span<const Write>() const { return {begin(), size()}; }
  // One writer at a time; false when the room is used up.
  bool Append(const Write& write);

 private:
  std::vector<Write> slots_;
  std::atomic<std::size_t> count_{0};
};

// Records every byte with its time; the log outlives the writers. Its room is
// taken and touched at construction, so a write neither allocates nor faults
// a page in; writes beyond it are only counted.
struct Ports : platform::IPortWriterFactory {
  static constexpr std::size_t kDefaultCapacity = 1 << 16;  // about 7 minutes of frames

  explicit Ports(std::size_t capacity = kDefaultCapacity);
  platform::PortOutput Open(int32_t address) override;

  // Nanoseconds on CLOCK_MONOTONIC unless set otherwise before the writes.
  int64_t (*clock)() = NowNs;
  WriteLog writes;
  std::atomic<std::size_t> dropped{0};  // writes beyond the room
  std::vector<int32_t> opened;          // addresses, one per start
  int open = 0;                         // writers alive
  std::string description = "Ausgabe: Testport";
  std::string simulatedBecause;  // non-empty: the writers only simulate the port
};

}  // namespace recording
