#pragma once
// A port that records every byte written to it.
#include <cstddef>
#include <cstdint>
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

// Records every byte with its time; the log outlives the writers. Its room is
// taken and touched at construction, so a write neither allocates nor faults
// a page in; writes beyond it are only counted.
struct Ports : platform::IPortWriterFactory {
  static constexpr std::size_t kDefaultCapacity = 1 << 16;  // about 7 minutes of frames

  explicit Ports(std::size_t capacity = kDefaultCapacity);
  platform::PortOutput Open(int32_t address) override;

  // Nanoseconds on CLOCK_MONOTONIC unless set otherwise before the writes.
  int64_t (*clock)() = NowNs;
  std::vector<Write> writes;
  std::size_t dropped = 0;      // writes beyond the room
  std::vector<int32_t> opened;  // addresses, one per start
  int open = 0;                 // writers alive
  std::string description = "Ausgabe: Testport";
  std::string simulatedBecause;  // non-empty: the writers only simulate the port
};

}  // namespace recording
