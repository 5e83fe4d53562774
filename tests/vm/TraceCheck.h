#pragma once
// QEMU's log of the writes to its emulated parallel ports, and the check of
// one program run against it: between the run's two marker bytes, the data
// register of the port under test receives only whole frames, two-pulse
// frames (base+1, base, base+2, base) with the bases in the order asked for,
// or with --servos frames whose servo lines all rise in one write and fall in
// the order of their widths; and no register of any other port is written.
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

// What the frames of a run with --servos N pulse from some frame on.
struct ServoSet {
  int base = 4;                  // the lines that are not servos rest at its bits
  std::vector<double> widthsMs;  // servo k's at k - 1; N of them
};

struct ServoExpectation {
  int run = 0;
  std::vector<ServoSet> sets;  // in this order, each shown whole by at least one frame
  // How far the median time from a frame's rising write to a servo's fall
  // may lie from its width, over the frames of each set; below 0: widths
  // are not judged.
  double widthSlackMs = -1;
};

// A servo frame is one write raising every servo line (the other lines at
// the base's bits), then writes that only lower lines, the last leaving all
// of them low: at most N + 1 writes. Lines fall in the order of their
// widths, equal widths in one write; the program may also merge falls of
// different widths that lie closer than one write, so a frame counts for a
// set when no line falls before one of a smaller width. Each set must also
// show in a frame with every distinct width in its own write. Staggered
// rises are not frames here.
Result CheckServoRun(const std::vector<RegisterWrite>& writes, uint32_t port,
                     const ServoExpectation& expected);

}  // namespace vmtrace
