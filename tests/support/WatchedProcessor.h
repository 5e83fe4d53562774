#pragma once
// The real processor, keeping the latest count the program read and how many
// reads it made: a write stamped with that count is stamped on the program's
// own clock, whatever the machine did between the read and the write.
#include <cstdint>

#include "platform/Processor.h"

namespace support {

struct WatchedProcessor : platform::X86Processor {
  uint64_t Rdtsc() override { return Keep(X86Processor::Rdtsc()); }
  uint64_t RdtscFenced() override {
    ++fencedReads;
    return Keep(X86Processor::RdtscFenced());
  }
  static uint64_t Keep(uint64_t count) {
    last = count;
    ++reads;
    return count;
  }
  static inline uint64_t last = 0, reads = 0, fencedReads = 0;
};

}  // namespace support
