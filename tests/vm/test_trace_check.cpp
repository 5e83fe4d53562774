// The checker of the virtual machine test on traces made up here: a fault
// the emulator would show must fail the run it happens in.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TraceCheck.h"

namespace {

using vmtrace::CheckRun;
using vmtrace::CheckServoRun;
using vmtrace::Expectation;
using vmtrace::ParseTrace;
using vmtrace::RegisterWrite;
using vmtrace::ServoExpectation;
using vmtrace::ServoSet;

constexpr uint32_t kPort = 0x378;
// Both bases are multiples of 8, as ParseTrace needs, and 0x278 lies outside the eight registers
// that start at 0x378.
constexpr uint32_t kOther = 0x278;

// QEMU's two lines for one write, with the log's time stamp.
std::string Lines(const RegisterWrite& w) {
  char text[256];
  // The first line carries the full address, the second only the register: 0x37A becomes 0x02.
  std::snprintf(text, sizeof text,
                "4242@%.6f:memory_region_ops_write cpu 0 mr 0x55d0 addr 0x%x value 0x%x size 1 "
                "name 'parallel'\n"
                "4242@%.6f:parallel_ioport_write write [SW] addr 0x%02x val 0x%02x\n",
                w.time, w.address, w.value, w.time, w.address % 8, w.value);
  return text;
}

// Builds a list of writes step by step. Each call moves the clock on and returns the trace itself,
// so calls can be chained in the order of the writes.
struct Trace {
  std::vector<RegisterWrite> writes;
  double now = 100;

  Trace& Write(uint32_t address, uint8_t value) {
    // The parse test compares times with ==, so they must survive being printed with six decimals
    // and read back.
    writes.push_back({now += 0.25, address, value});  // exact in binary and in the log
    return *this;
  }
  Trace& Marker(int n) { return Write(kPort, static_cast<uint8_t>(vmtrace::kMarkerBase + n)); }
  // One servo frame: each write's byte, and its time in ms after the first.
  Trace& Servo(const std::vector<std::pair<double, uint8_t>>& frame) {
    // A frame starts 25 ms after the previous write, and its own times count from there. These
    // times need not be exact in binary, as servo traces go to the checker directly and not
    // through Lines.
    const double start = now += 0.025;
    for (const auto& [ms, byte] : frame) writes.push_back({now = start + ms / 1e3, kPort, byte});
    return *this;
  }
  Trace& Frames(int base, int count) {
    for (int i = 0; i < count; ++i) {
      // Base 4 gives 5,4,6,4.
      Write(kPort, static_cast<uint8_t>(base + 1)).Write(kPort, static_cast<uint8_t>(base));
      Write(kPort, static_cast<uint8_t>(base + 2)).Write(kPort, static_cast<uint8_t>(base));
    }
    return *this;
  }
  // Checks run 1 on kPort; the default bases are those of Good().
  std::vector<std::string> Faults(std::vector<int> bases = {4, 5}) const {
    return CheckRun(writes, kPort, Expectation{1, std::move(bases)}).faults;
  }
};

// The driver's probe, the claim's control write, two bases, the release.
Trace Good() {
  Trace r;
  // These writes come before the start marker and the last one below comes after the end marker.
  // Between the markers, the 0x55 on the other port would be a fault.
  r.Write(kPort, 0x55).Write(kPort + 2, 0x0C).Write(kOther, 0x55);
  // The control write comes before the first frame, where the checker allows it.
  r.Marker(1).Write(kPort + 2, 0x0C).Frames(4, 3).Frames(5, 2).Marker(2);
  r.Write(kOther + 2, 0x0C);
  return r;
}

TEST(VmTraceCheck, ParsesQemuLinesIntoPortAddressesAndValues) {
  // The serial port's line has no port line to follow it. The parser must skip it and not wait for
  // one.
  std::string log = "4242@1.000000:memory_region_ops_write cpu 0 mr 0x1 addr 0x3f8 value 0x41 "
                    "size 1 name 'serial'\n";
  for (const RegisterWrite& w : Good().writes) log += Lines(w);
  std::istringstream in(log);
  EXPECT_EQ(ParseTrace(in), Good().writes);
}

TEST(VmTraceCheck, RefusesPortWritesItCannotPlace) {
  const RegisterWrite w{1, kPort, 5};
  const std::string pair = Lines(w);
  const std::string regionLine = pair.substr(0, pair.find('\n') + 1);
  const std::string portLine = pair.substr(pair.find('\n') + 1);
  // Value 6 prints as long as value 5, so the length of regionLine cuts out exactly the region
  // line here too.
  const std::string otherValue = Lines({1, kPort, 6}).substr(0, regionLine.size());
  // In order: a port line alone, a log that ends after a region line, two region lines in a row,
  // and a region line whose value differs from the port line's.
  for (const std::string& log : {portLine, regionLine, regionLine + regionLine + portLine,
                                 otherValue + portLine}) {
    std::istringstream in(log);
    EXPECT_THROW(ParseTrace(in), std::runtime_error) << log;
  }
}

TEST(VmTraceCheck, AcceptsWholeFramesWithTheBasesInOrder) {
  const auto result = CheckRun(Good().writes, kPort, Expectation{1, {4, 5}});
  // The message is built only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(result.faults.empty()) << result.faults.front();
  EXPECT_NE(result.summary.find("3 frames 5,4,6,4 then 2 frames 6,5,7,5"), std::string::npos)
      << result.summary;
  // The last frame has base 5 and ends on the base itself.
  EXPECT_NE(result.summary.find("left at 0x05"), std::string::npos) << result.summary;
}

TEST(VmTraceCheck, FailsEveryFaultOnTheRegisters) {
  struct Case {
    const char* fault;
    Trace trace;
  };
  // Puts the given writes between the markers of run 1, so a case states just what lies inside the
  // run.
  const auto frames = [](auto&& middle) {
    Trace r;
    r.Marker(1);
    middle(r);
    r.Marker(2);
    return r;
  };
  const Case cases[] = {
      {"a byte before the first frame",
       frames([](Trace& r) { r.Write(kPort, 4).Frames(4, 2).Frames(5, 1); })},
      {"a byte after the last frame",
       frames([](Trace& r) { r.Frames(4, 2).Frames(5, 1).Write(kPort, 0); })},
      {"a frame's two pulses swapped", frames([](Trace& r) {
         // Reads as 6,4,5,4: the base would be 4, but the first byte is 6 and not 5.
         r.Frames(4, 1).Write(kPort, 6).Write(kPort, 4).Write(kPort, 5).Write(kPort, 4);
         r.Frames(5, 1);
       })},
      {"a frame cut short", frames([](Trace& r) {
         // The missing fourth write makes the next frame's first byte complete the group: 5,4,6,6
         // does not end on its base.
         r.Frames(4, 1).Write(kPort, 5).Write(kPort, 4).Write(kPort, 6).Frames(5, 1);
       })},
      {"the bases the other way round", frames([](Trace& r) { r.Frames(5, 2).Frames(4, 1); })},
      {"the client's base never used", frames([](Trace& r) { r.Frames(4, 3); })},
      {"the other port written", frames([](Trace& r) {
         r.Frames(4, 1).Write(kOther, 4).Frames(5, 1);
       })},
      {"the control register written between frames", frames([](Trace& r) {
         r.Frames(4, 1).Write(kPort + 2, 0x0C).Frames(5, 1);
       })},
      {"no frame at all", frames([](Trace&) {})},
      {"no end marker", [] {
         // Built by hand, because the helper above adds the end marker.
         Trace r;
         r.Marker(1).Frames(4, 1).Frames(5, 1);
         return r;
       }()},
  };
  // Asks for some fault, not for a particular one.
  for (const Case& c : cases) {
    EXPECT_FALSE(c.trace.Faults().empty()) << c.fault;
  }
}

TEST(VmTraceCheck, ChecksOnlyTheWritesBetweenTheRunsOwnMarkers) {
  Trace r = Good();
  // The stray 9 lies between run 1 and run 3 and belongs to neither. The write to the other port
  // lies inside run 3, so it fails that run and leaves run 1 as it was.
  r.Write(kPort, 9).Marker(3).Frames(4, 1).Write(kOther, 1).Marker(4);
  EXPECT_TRUE(r.Faults().empty());
  EXPECT_FALSE(CheckRun(r.writes, kPort, Expectation{3, {4}}).faults.empty());
  // The markers were written to kPort, so on kOther the check stops at the missing markers with
  // that single fault.
  EXPECT_TRUE(CheckRun(r.writes, kOther, Expectation{3, {4}}).faults.size() == 1);
}

// Eight servos at their home, then the widths of the README's message, as
// the program writes them: all lines up, then down in the order of width.
const std::vector<double> kHome(8, 1.5);
const std::vector<double> kAsked{1.1, 2.0, 0.9, 1.6, 1.3, 1.8, 1.0, 1.45};
using ServoWrites = std::vector<std::pair<double, uint8_t>>;
// Eight equal widths fall together, so a home frame has two writes.
const ServoWrites kHomeFrame{{0, 0xFF}, {1.5, 0x00}};
// Each write clears the bit of the servo whose width has passed: at 0.9 ms the third servo turns
// FF into FB, at 1.0 ms the seventh gives BB, at 1.1 ms the first gives BA. The second servo, at
// 2.0 ms, is the last.
const ServoWrites kAskedFrame{{0, 0xFF},    {0.9, 0xFB}, {1.0, 0xBB}, {1.1, 0xBA}, {1.3, 0xAA},
                              {1.45, 0x2A}, {1.6, 0x22}, {1.8, 0x02}, {2.0, 0x00}};

ServoExpectation EightServos(double slackMs = -1) {
  // All eight lines are servos, so both bases leave a rest value of 0 and the sets differ in their
  // widths alone.
  return ServoExpectation{1, {ServoSet{4, kHome}, ServoSet{0, kAsked}}, slackMs};
}

// The driver's claim, home frames, the message's frames, the release.
Trace GoodServos() {
  Trace r;
  r.Marker(1).Write(kPort + 2, 0x0C);
  for (int i = 0; i < 3; ++i) r.Servo(kHomeFrame);
  for (int i = 0; i < 4; ++i) r.Servo(kAskedFrame);
  r.Marker(2);
  return r;
}

TEST(VmTraceCheck, AcceptsWholeServoFramesFallingInOrder) {
  // The times are made up to match the widths, so even a slack of 0.01 ms must hold.
  const auto result = CheckServoRun(GoodServos().writes, kPort, EightServos(0.01));
  EXPECT_TRUE(result.faults.empty()) << result.faults.front();
  // Three home frames of 2 writes and four of 9 make the 42 data writes.
  for (const char* part :
       {"42 data writes in 7 servo frames of 8 servos, at most 9 writes a frame",
        "3 frames for 1.5/1.5/1.5/1.5/1.5/1.5/1.5/1.5",
        "4 frames for 1.1/2/0.9/1.6/1.3/1.8/1/1.45, median widths "
        "1.100/2.000/0.900/1.600/1.300/1.800/1.000/1.450 ms",
        "FF at 0.000 ms, FB at 0.900 ms, BB at 1.000 ms", "02 at 1.800 ms, 00 at 2.000 ms",
        "left at 0x00", "1 writes before the first frame"}) {
    EXPECT_NE(result.summary.find(part), std::string::npos) << part << "\n" << result.summary;
  }
}

TEST(VmTraceCheck, ServoFallsCloserThanAWriteMayShareOne) {
  // 0.9 and 1.0 ms in one write at the later time, once the set has shown
  // every edge apart.
  Trace r;
  r.Marker(1).Servo(kHomeFrame).Servo(kAskedFrame);
  // BB lowers the third and the seventh servo in the same write. That keeps the order but does not
  // show their widths apart, which is why the full frame has to come first.
  r.Servo({{0, 0xFF}, {1.0, 0xBB}, {1.1, 0xBA}, {1.3, 0xAA}, {1.45, 0x2A}, {1.6, 0x22},
           {1.8, 0x02}, {2.0, 0x00}});
  r.Marker(2);
  const auto result = CheckServoRun(r.writes, kPort, EightServos());
  EXPECT_TRUE(result.faults.empty()) << result.faults.front();
}

TEST(VmTraceCheck, FailsEveryFaultOfAServoFrame) {
  struct Case {
    const char* fault;
    ServoWrites frame;  // after a good one of each set
    ServoExpectation expected = EightServos();
  };
  // Each case breaks one frame. Those that name their own expectation have a single set, either
  // because they use six servos instead of eight or because they judge the widths.
  const Case cases[] = {
      {"a line rising mid-frame",
       {{0, 0xFF}, {0.9, 0xFB}, {1.0, 0xBF}, {1.1, 0xBA}, {1.3, 0xAA}, {1.45, 0x2A},
        {1.6, 0x22}, {1.8, 0x02}, {2.0, 0x00}}},
      {"two falls out of order",
       {{0, 0xFF}, {0.9, 0xBF}, {1.0, 0xBB}, {1.1, 0xBA}, {1.3, 0xAA}, {1.45, 0x2A},
        {1.6, 0x22}, {1.8, 0x02}, {2.0, 0x00}}},
      {"a runt frame, cut short", {{0, 0xFF}, {0.9, 0xFB}, {1.0, 0xBB}}},
      {"a write that lowers no line: ten writes",
       {{0, 0xFF}, {0.9, 0xFB}, {0.95, 0xFB}, {1.0, 0xBB}, {1.1, 0xBA}, {1.3, 0xAA},
        {1.45, 0x2A}, {1.6, 0x22}, {1.8, 0x02}, {2.0, 0x00}}},
      {"not all lines rising together", {{0, 0x7F}, {0.1, 0xFF}, {2.0, 0x00}}},
      {"equal widths in two writes", {{0, 0xFF}, {1.5, 0x0F}, {1.5, 0x00}}},
      {"the lines that are no servo's away from the base's bits",
       {{0, 0x3F}, {1.0, 0x00}},
       ServoExpectation{1, {ServoSet{0x40, std::vector<double>(6, 1.0)}}}},
      {"a line that is no servo's moving",
       {{0, 0x7F}, {1.0, 0x3F}, {2.0, 0x00}},
       ServoExpectation{1, {ServoSet{0x40, std::vector<double>(6, 1.0)}}}},
      {"widths twice as long as asked",
       {{0, 0xFF}, {1.8, 0xFB}, {2.0, 0xBB}, {2.2, 0xBA}, {2.6, 0xAA}, {2.9, 0x2A},
        {3.2, 0x22}, {3.6, 0x02}, {4.0, 0x00}},
       ServoExpectation{1, {ServoSet{0, kAsked}}, 0.5}},
  };
  for (const Case& c : cases) {
    Trace r;
    r.Marker(1);
    // The good frames show both sets first, so a fault can come only from the case's own frame. A
    // case with one set runs on its frame alone.
    if (c.expected.sets.size() == 2) r.Servo(kHomeFrame).Servo(kAskedFrame);
    r.Servo(c.frame).Marker(2);
    EXPECT_FALSE(CheckServoRun(r.writes, kPort, c.expected).faults.empty()) << c.fault;
  }
}

TEST(VmTraceCheck, FailsAServoRunThatNeverShowsASet) {
  Trace homeOnly;
  // Both frames stay with the first set, so the second has no frame to show for it.
  homeOnly.Marker(1).Servo(kHomeFrame).Servo(kHomeFrame).Marker(2);
  EXPECT_FALSE(CheckServoRun(homeOnly.writes, kPort, EightServos()).faults.empty());
  // Every edge of the message's widths merged: never shown apart.
  Trace merged;
  // The third servo falls first and the other seven together. The order fits the second set, but
  // the distinct widths share a write, so no frame shows that set in full.
  merged.Marker(1).Servo(kHomeFrame).Servo({{0, 0xFF}, {0.9, 0xFB}, {2.0, 0x00}}).Marker(2);
  EXPECT_FALSE(CheckServoRun(merged.writes, kPort, EightServos()).faults.empty());
  // The sets the other way round.
  Trace backwards;
  // The first frame does not fit the home widths and moves the check on to the second set at once.
  // The home frame then fits there too, because all its lines fall in one write, so the fault is
  // that the first set has no frame.
  backwards.Marker(1).Servo(kAskedFrame).Servo(kHomeFrame).Marker(2);
  EXPECT_FALSE(CheckServoRun(backwards.writes, kPort, EightServos()).faults.empty());
  Trace foreign = GoodServos();
  // Index 5 lies between the rise and the fall of the second home frame. The data writes still
  // form whole frames, so the fault comes from the other port alone. The time of 0 has no effect,
  // since the checker reads the times of data writes only.
  foreign.writes.insert(foreign.writes.begin() + 5, RegisterWrite{0, kOther, 1});
  EXPECT_FALSE(CheckServoRun(foreign.writes, kPort, EightServos()).faults.empty());
}

}  // namespace
