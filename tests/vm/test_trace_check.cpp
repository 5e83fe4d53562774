// The checker of the virtual machine test on traces made up here: a fault
// the emulator would show must fail the run it happens in.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TraceCheck.h"

namespace {

using vmtrace::CheckRun;
using vmtrace::Expectation;
using vmtrace::ParseTrace;
using vmtrace::RegisterWrite;

constexpr uint32_t kPort = 0x378;
constexpr uint32_t kOther = 0x278;

// QEMU's two lines for one write, with the log's time stamp.
std::string Lines(const RegisterWrite& w) {
  char text[256];
  std::snprintf(text, sizeof text,
                "4242@%.6f:memory_region_ops_write cpu 0 mr 0x55d0 addr 0x%x value 0x%x size 1 "
                "name 'parallel'\n"
                "4242@%.6f:parallel_ioport_write write [SW] addr 0x%02x val 0x%02x\n",
                w.time, w.address, w.value, w.time, w.address % 8, w.value);
  return text;
}

struct Trace {
  std::vector<RegisterWrite> writes;
  double now = 100;

  Trace& Write(uint32_t address, uint8_t value) {
    writes.push_back({now += 0.25, address, value});  // exact in binary and in the log
    return *this;
  }
  Trace& Marker(int n) { return Write(kPort, static_cast<uint8_t>(vmtrace::kMarkerBase + n)); }
  Trace& Frames(int base, int count) {
    for (int i = 0; i < count; ++i) {
      Write(kPort, static_cast<uint8_t>(base + 1)).Write(kPort, static_cast<uint8_t>(base));
      Write(kPort, static_cast<uint8_t>(base + 2)).Write(kPort, static_cast<uint8_t>(base));
    }
    return *this;
  }
  std::vector<std::string> Faults(std::vector<int> bases = {4, 5}) const {
    return CheckRun(writes, kPort, Expectation{1, std::move(bases)}).faults;
  }
};

// The driver's probe, the claim's control write, two bases, the release.
Trace Good() {
  Trace r;
  r.Write(kPort, 0x55).Write(kPort + 2, 0x0C).Write(kOther, 0x55);
  r.Marker(1).Write(kPort + 2, 0x0C).Frames(4, 3).Frames(5, 2).Marker(2);
  r.Write(kOther + 2, 0x0C);
  return r;
}

TEST(VmTraceCheck, ParsesQemuLinesIntoPortAddressesAndValues) {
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
  const std::string otherValue = Lines({1, kPort, 6}).substr(0, regionLine.size());
  for (const std::string& log : {portLine, regionLine, regionLine + regionLine + portLine,
                                 otherValue + portLine}) {
    std::istringstream in(log);
    EXPECT_THROW(ParseTrace(in), std::runtime_error) << log;
  }
}

TEST(VmTraceCheck, AcceptsWholeFramesWithTheBasesInOrder) {
  const auto result = CheckRun(Good().writes, kPort, Expectation{1, {4, 5}});
  EXPECT_TRUE(result.faults.empty()) << result.faults.front();
  EXPECT_NE(result.summary.find("3 frames 5,4,6,4 then 2 frames 6,5,7,5"), std::string::npos)
      << result.summary;
  EXPECT_NE(result.summary.find("left at 0x05"), std::string::npos) << result.summary;
}

TEST(VmTraceCheck, FailsEveryFaultOnTheRegisters) {
  struct Case {
    const char* fault;
    Trace trace;
  };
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
         r.Frames(4, 1).Write(kPort, 6).Write(kPort, 4).Write(kPort, 5).Write(kPort, 4);
         r.Frames(5, 1);
       })},
      {"a frame cut short", frames([](Trace& r) {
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
         Trace r;
         r.Marker(1).Frames(4, 1).Frames(5, 1);
         return r;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.trace.Faults().empty()) << c.fault;
  }
}

TEST(VmTraceCheck, ChecksOnlyTheWritesBetweenTheRunsOwnMarkers) {
  Trace r = Good();
  r.Write(kPort, 9).Marker(3).Frames(4, 1).Write(kOther, 1).Marker(4);
  EXPECT_TRUE(r.Faults().empty());
  EXPECT_FALSE(CheckRun(r.writes, kPort, Expectation{3, {4}}).faults.empty());
  EXPECT_TRUE(CheckRun(r.writes, kOther, Expectation{3, {4}}).faults.size() == 1);
}

}  // namespace
