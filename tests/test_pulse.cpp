// Pulse frames on the real counter: bytes, widths, the next pair, the limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "app/Unit1.h"
#include "platform/Application.h"
#include "platform/Convert.h"
#include "platform/Kernel.h"
#include "platform/Processor.h"
#include "platform/ServerSocket.h"
#include "platform/Timer.h"
#include "tests/support/Clock.h"
#include "tests/support/Errors.h"
#include "tests/support/EventLoop.h"
#include "tests/support/Form.h"
#include "tests/support/Loopback.h"
#include "timing/HRTimer.h"
#include "timing/TSC.h"

namespace {

struct Frame {
  std::vector<int32_t> bytes;
  std::vector<int32_t> addresses;
  double pulse1Ms, pulse2Ms;  // from the recorded write times
};

class Pulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static platform::X86Processor processor;
    static platform::LinuxKernel kernel;
    TSC::Initialize(processor);
    HRTimer::Initialize(kernel);
    ASSERT_GT(HRTimer::CyclesPerSecond, 0);
    setupNs = MeasureSetupNs();
  }

  // Median cost of starting a measurement and taking one reading: the least
  // that every pulse adds to its width.
  static double MeasureSetupNs() {
    std::vector<int64_t> costs;
    for (int i = 0; i < 2001; ++i) {
      const int64_t start = support::NowNs();
      HRTimer::TMeasurement m;
      HRTimer::StartMeasurement(m);
      (void)HRTimer::ElapsedSeconds(m);
      costs.push_back(support::NowNs() - start);
    }
    std::nth_element(costs.begin(), costs.begin() + 1000, costs.end());
    return static_cast<double>(costs[1000]);
  }

  void SetUp() override {
    window.Create();
    // Frames are driven one by one.
    ASSERT_TRUE(window.StartWithoutFrameTimer());
    form = window.form.get();
  }

  Frame RunFrame() {
    const size_t first = ports.writes.size();
    form->generatePWM(nullptr);
    EXPECT_EQ(ports.writes.size(), first + 4);
    Frame f;
    for (size_t i = first; i < ports.writes.size(); ++i) {
      f.bytes.push_back(ports.writes[i].data & 0xFF);
      f.addresses.push_back(ports.writes[i].address);
    }
    const auto& w = ports.writes;
    f.pulse1Ms = (w[first + 1].ns - w[first].ns) / 1e6;
    f.pulse2Ms = (w[first + 3].ns - w[first + 2].ns) / 1e6;
    return f;
  }

  // A pulse is never shorter than its width, and the typical one is longer by
  // no more than a few measurement set-ups. Single pulses may be longer: on a
  // shared machine the thread can lose the processor in the middle of one.
  void ExpectWidths(std::vector<double> measured, double widthMs) {
    const double boundMs = widthMs + (3 * setupNs + 20000) / 1e6;
    for (double ms : measured) EXPECT_GE(ms, widthMs);
    const auto middle = measured.begin() + static_cast<long>(measured.size() / 2);
    std::nth_element(measured.begin(), middle, measured.end());
    EXPECT_LE(*middle, boundMs) << "width " << widthMs << " ms";
  }

  static inline double setupNs = 0;
  support::ErrorCapture errors;
  support::FormOnFakes window;
  support::RecordingPorts& ports = window.ports;
  TForm1* form = nullptr;
};

TEST_F(Pulse, BytesFollowTheBaseValueInEightBitArithmetic) {
  struct Row {
    bool dataValid;
    int32_t base;
    std::vector<int32_t> bytes;
  };
  const Row rows[] = {
      {false, 99, {5, 4, 6, 4}},    {true, 4, {5, 4, 6, 4}},
      {true, 5, {6, 5, 7, 5}},      {true, 255, {0, 255, 1, 255}},
      {true, -1, {0, 255, 1, 255}}, {true, 256, {1, 0, 2, 0}},
      {true, 260, {5, 4, 6, 4}},    {true, 0x7FFFFFFF, {0, 255, 1, 255}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base);
    PulseSettings = {1.0, 0.5, row.base, row.dataValid, 0, 0, false};
    EXPECT_EQ(RunFrame().bytes, row.bytes);
  }
}

TEST_F(Pulse, WithoutDataEveryFramePutsTheDefaultsInPlace) {
  platform::SetDecimalSeparator(',');
  PulseSettings = {3.0, 4.0, 9, false, 0, 0, false};
  std::vector<double> p1, p2;
  for (int i = 0; i < 30; ++i) {
    const Frame f = RunFrame();
    EXPECT_EQ(f.bytes, (std::vector<int32_t>{5, 4, 6, 4}));
    p1.push_back(f.pulse1Ms);
    p2.push_back(f.pulse2Ms);
  }
  EXPECT_EQ(PulseSettings.PulseWidth1, 1.5);
  EXPECT_EQ(PulseSettings.PulseWidth2, 1.7);
  EXPECT_EQ(PulseSettings.BaseValue, 4);
  ExpectWidths(p1, 1.5);
  ExpectWidths(p2, 1.7);
  platform::SetDecimalSeparator('.');
}

TEST_F(Pulse, NextPairTakesOverAfterOneFrame) {
  platform::SetDecimalSeparator(',');
  TakeMessage("1,6/1,4/4/d1,2/1,8", PulseSettings);
  platform::SetDecimalSeparator('.');
  const Frame first = RunFrame();
  EXPECT_GE(first.pulse1Ms, 1.6);
  EXPECT_GE(first.pulse2Ms, 1.4);
  EXPECT_FALSE(PulseSettings.NextPending);
  std::vector<double> p1, p2;
  for (int i = 0; i < 30; ++i) {
    const Frame f = RunFrame();
    p1.push_back(f.pulse1Ms);
    p2.push_back(f.pulse2Ms);
  }
  EXPECT_EQ(PulseSettings.PulseWidth1, 1.2);
  EXPECT_EQ(PulseSettings.PulseWidth2, 1.8);
  ExpectWidths(p1, 1.2);
  ExpectWidths(p2, 1.8);
}

TEST_F(Pulse, PendingPairWithoutValidDataIsOverwrittenByTheDefaults) {
  PulseSettings = {0, 0, 0, false, 1.2, 1.8, true};
  RunFrame();
  EXPECT_EQ(PulseSettings.PulseWidth1, 1.2);
  EXPECT_FALSE(PulseSettings.NextPending);
  const Frame f = RunFrame();
  EXPECT_EQ(PulseSettings.PulseWidth1, 1.5);
  EXPECT_GE(f.pulse1Ms, 1.5);
}

TEST_F(Pulse, EveryWriteGoesToTheChosenAddress) {
  LPTAddress = 0x278;
  EXPECT_EQ(RunFrame().addresses, (std::vector<int32_t>(4, 0x278)));
}

TEST_F(Pulse, ZeroAndNegativeWidthsEndTheirWaitsAtOnce) {
  const double boundMs = (3 * setupNs + 20000) / 1e6;
  for (double width : {0.0, -5.0}) {
    PulseSettings = {width, width, 4, true, 0, 0, false};
    std::vector<double> p;
    for (int i = 0; i < 20; ++i) p.push_back(RunFrame().pulse1Ms);
    std::nth_element(p.begin(), p.begin() + 10, p.end());
    EXPECT_LE(p[10], boundMs) << "width " << width;
  }
}

TEST_F(Pulse, AHugeWidthHoldsTheThreadForOneFrameIntervalAtMost) {
  PulseSettings = {1e9, 0.1, 4, true, 0, 0, false};
  const Frame f = RunFrame();
  EXPECT_GE(f.pulse1Ms, 25.0);
  EXPECT_LT(f.pulse1Ms, 250.0);
  EXPECT_EQ(PulseSettings.PulseWidth1, 1e9) << "the client's width is kept";
}

TEST_F(Pulse, WithoutAValidRateTheWaitsStillKeepTheirWidths) {
  const int64_t rate = HRTimer::CyclesPerSecond;
  HRTimer::CyclesPerSecond = -1;
  PulseSettings = {1.5, 0.7, 4, true, 0, 0, false};
  std::vector<double> p1, p2;
  for (int i = 0; i < 20; ++i) {
    const Frame f = RunFrame();
    p1.push_back(f.pulse1Ms);
    p2.push_back(f.pulse2Ms);
  }
  HRTimer::CyclesPerSecond = rate;
  ExpectWidths(p1, 1.5);
  ExpectWidths(p2, 0.7);
}

TEST_F(Pulse, AClientMessageReachesTheFramesThroughTheEventLoop) {
  platform::SetDecimalSeparator(',');
  form->Timer1->SetEnabled(true);
  ASSERT_TRUE(support::PumpUntil([&] { return ports.writes.size() >= 8; }));
  support::Client client(form->ServerSocket->BoundPort());
  ASSERT_TRUE(client.Send("1,2/0,8/8/"));
  ASSERT_TRUE(support::PumpUntil([&] {
    const auto& w = ports.writes;
    return w.size() >= 4 && w[w.size() - 4].data == 9 && w.back().data == 8 && w.size() % 4 == 0;
  }));
  const auto& w = ports.writes;
  const size_t n = w.size();
  EXPECT_EQ(w[n - 4].data, 9);
  EXPECT_EQ(w[n - 3].data, 8);
  EXPECT_EQ(w[n - 2].data, 10);
  EXPECT_GE((w[n - 3].ns - w[n - 4].ns) / 1e6, 1.2);
  EXPECT_GE((w[n - 1].ns - w[n - 2].ns) / 1e6, 0.8);
  client.Close();
  platform::SetDecimalSeparator('.');
  EXPECT_TRUE(errors.shown().empty());
}

TEST_F(Pulse, StopLeavesTheBaseByteAndWritesNothingMore) {
  PulseSettings = {0.2, 0.2, 7, true, 0, 0, false};
  form->Timer1->SetEnabled(true);
  ASSERT_TRUE(support::PumpUntil([&] { return ports.writes.size() >= 8; }));
  platform::Dispatch([&] { form->Button2Click(nullptr); });
  const size_t count = ports.writes.size();
  EXPECT_EQ(count % 4, 0u);
  EXPECT_EQ(ports.writes.back().data, 7);
  support::PumpFor(100);
  EXPECT_EQ(ports.writes.size(), count);
}

}  // namespace
