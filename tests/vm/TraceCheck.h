#pragma once
// QEMU's log of the writes to its emulated parallel ports, and the check of
// one program run against it: between the run's two marker bytes, the data
// register of the port under test receives only whole pulse frames (base+1,
// base, base+2, base) with the bases in the order asked for, and no register
// of any other port is written.
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace vmtrace {

struct RegisterWrite {
  double time;       // host seconds; 0 when the log has no time stamps
  uint32_t address;  // the I/O port
  uint8_t value;
  bool operator==(const RegisterWrite&) const = default;
};

// The writes to every emulated parallel port, in order. QEMU's event
// parallel_ioport_write names only the register, so each one must directly
// follow the memory_region_ops_write line of the region 'parallel' for the
// same register and value, which gives the port. Throws std::runtime_error
// when the two do not pair up.
std::vector<RegisterWrite> ParseTrace(std::istream& log);

// Written to the data register of the port under test through /dev/port:
// kMarkerBase + run before the program starts, kMarkerBase + run + 1 after
// it has ended.
inline constexpr uint8_t kMarkerBase = 0xA0;

struct Expectation {
  int run = 0;
  std::vector<int> bases;  // the frames' base bytes, in this order, each at least once
};

struct Result {
  std::vector<std::string> faults;  // empty when the run is as expected
  std::string summary;
};

Result CheckRun(const std::vector<RegisterWrite>& writes, uint32_t port,
                const Expectation& expected);

}  // namespace vmtrace
