#pragma once
// A port that records every byte written to it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/PortWriter.h"

namespace support {

struct PortWrite {
  int64_t ns;  // CLOCK_MONOTONIC
  int32_t address;
  int32_t data;
  double width1Ms, width2Ms;  // the widths the frames were asked for at the time
};

// Records every byte with its time; the log outlives the writers. Its room is
// taken and touched at construction, so a write neither allocates nor faults
// a page in; writes beyond it are only counted.
struct RecordingPorts : platform::IPortWriterFactory {
  static constexpr std::size_t kDefaultCapacity = 1 << 16;  // about 7 minutes of frames

  explicit RecordingPorts(std::size_t capacity = kDefaultCapacity);
  platform::PortOutput Open(int32_t address) override;

  std::vector<PortWrite> writes;
  std::size_t dropped = 0;      // writes beyond the room
  std::vector<int32_t> opened;  // addresses, one per start
  int open = 0;                 // writers alive
  std::string description = "Ausgabe: Testport";
  std::string simulatedBecause;  // non-empty: the writers only simulate the port
};

}  // namespace support
