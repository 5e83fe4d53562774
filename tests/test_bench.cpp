// The benchmark's arithmetic and its load clients: a wrong percentile, grid
// or latency match would print a plausible table that measures nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLineEdit>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/Unit1.h"
#include "bench/Analysis.h"
#include "bench/LoadClients.h"
#include "platform/Convert.h"
#include "tests/support/Errors.h"
#include "tests/support/EventLoop.h"
#include "tests/support/HostLookup.h"
#include "tests/support/Loopback.h"
#include "tests/support/RecordingPorts.h"

namespace {

using bench::FrameMark;
using bench::PortWrite;
using bench::Sent;

constexpr int64_t kMs = 1'000'000;

TEST(BenchPercentile, NearestRank) {
  EXPECT_EQ(bench::Percentile({5, 1, 4, 2, 3}, 50), 3);
  EXPECT_EQ(bench::Percentile({5, 1, 4, 2, 3}, 0), 1);
  EXPECT_EQ(bench::Percentile({5, 1, 4, 2, 3}, 100), 5);
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(bench::Percentile(hundred, 99), 99);
  EXPECT_EQ(bench::Percentile(hundred, 99.5), 100);
  EXPECT_EQ(bench::Percentile({2, 1}, 50), 1) << "the lower middle of an even sample";
  EXPECT_FALSE(bench::Percentile({}, 50));
  const bench::Summary s = bench::Summarize({4, 1, 3, 2});
  EXPECT_EQ(s.count, 4u);
  EXPECT_EQ(s.min, 1);
  EXPECT_EQ(s.max, 4);
  EXPECT_EQ(s.median, 2);
  EXPECT_EQ(s.p99, 4);
  EXPECT_DOUBLE_EQ(s.mean, 2.5);
}

std::vector<PortWrite> FrameWrites(int64_t start, uint8_t base, int64_t pulse1Ns, int64_t gapNs,
                                   int64_t pulse2Ns, double w1, double w2) {
  return {{start, static_cast<uint8_t>(base + 1), w1, w2},
          {start + pulse1Ns, base, w1, w2},
          {start + pulse1Ns + gapNs, static_cast<uint8_t>(base + 2), w1, w2},
          {start + pulse1Ns + gapNs + pulse2Ns, base, w1, w2}};
}

TEST(BenchFrames, EveryFourWritesAreOneFrame) {
  std::vector<PortWrite> writes = FrameWrites(1000, 4, 1'570'000, 100, 1'772'500, 1.5, 1.7);
  const auto more = FrameWrites(26 * kMs, 255, 1'000'000, 0, 2'000'000, 1.0, 2.0);
  writes.insert(writes.end(), more.begin(), more.end());
  const auto frames = bench::FramesOf(writes, 0, writes.size());
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].startNs, 1000);
  EXPECT_DOUBLE_EQ((*frames)[0].pulse1Us, 1570);
  EXPECT_DOUBLE_EQ((*frames)[0].pulse2Us, 1772.5);
  EXPECT_EQ((*frames)[1].width2Ms, 2.0);
  const auto errors = bench::WidthErrorsUs(*frames, 25);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_NEAR(errors[0], 70, 1e-9);
  EXPECT_NEAR(errors[1], 72.5, 1e-9);
  EXPECT_NEAR(errors[2], 0, 1e-9);

  const auto second = bench::FramesOf(writes, 4, 8);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 1u);
  EXPECT_FALSE(bench::FramesOf(writes, 0, 6)) << "half a frame";
  EXPECT_FALSE(bench::FramesOf(writes, 1, 5)) << "out of step";
  writes[2].value = 7;
  EXPECT_FALSE(bench::FramesOf(writes, 0, 4)) << "not the channel-2 byte";
}

TEST(BenchFrames, AWaitHoldsAtMostOneInterval) {
  const auto writes = FrameWrites(0, 4, 25'070'000, 0, 1'000'000, 1e9, 0.93);
  const auto errors = bench::WidthErrorsUs(*bench::FramesOf(writes, 0, 4), 25);
  EXPECT_NEAR(errors[0], 70, 1e-6);
  EXPECT_NEAR(errors[1], 70, 1e-6);
}

TEST(BenchGrid, LatenessAgainstTheLatestGridPoint) {
  const int64_t origin = 5 * kMs;
  const std::vector<int64_t> starts{origin + 25 * kMs + 200'000, origin + 50 * kMs + 100'000,
                                    origin + 100 * kMs + 300'000, origin + 125 * kMs};
  const bench::GridTiming g = bench::AgainstGrid(starts, origin, 25 * kMs);
  ASSERT_EQ(g.latenessMs.size(), 4u);
  EXPECT_NEAR(g.latenessMs[0], 0.2, 1e-9);
  EXPECT_NEAR(g.latenessMs[1], 0.1, 1e-9);
  EXPECT_NEAR(g.latenessMs[2], 0.3, 1e-9);
  EXPECT_NEAR(g.latenessMs[3], 0.0, 1e-9);
  EXPECT_EQ(g.missedTicks, 1) << "nothing at 75 ms";
  ASSERT_EQ(g.periodMs.size(), 3u);
  EXPECT_NEAR(g.periodMs[0], 24.9, 1e-9);
  EXPECT_NEAR(g.periodMs[1], 50.2, 1e-9);
  EXPECT_NEAR(g.periodMs[2], 24.7, 1e-9);
}

TEST(BenchGrid, AFrameBeforeTheFirstGridPointIsEarly) {
  const bench::GridTiming g = bench::AgainstGrid({10 * kMs}, 0, 25 * kMs);
  ASSERT_EQ(g.latenessMs.size(), 1u);
  EXPECT_NEAR(g.latenessMs[0], -15, 1e-9);
}

TEST(BenchMessages, WidthsNameTheirMessage) {
  EXPECT_EQ(bench::MessageText(1234, ','), "1,5234/1,5001/4/");
  EXPECT_EQ(bench::MessageText(0, '.'), "1.5000/1.5000/4/");
  for (int64_t id : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1000}, int64_t{123456},
                     bench::kMaxMessageId}) {
    const auto [w1, w2] = bench::WidthsOfMessage(id);
    EXPECT_EQ(bench::MessageOfWidths(w1, w2), id);
  }
  EXPECT_FALSE(bench::MessageOfWidths(1.5, 1.7)) << "the defaults are no message";
  EXPECT_FALSE(bench::MessageOfWidths(1.6, 1.4));
  EXPECT_FALSE(bench::MessageOfWidths(1.50005, 1.5));
}

TEST(BenchMessages, TheProgramReadsTheWidthsThatNameTheMessage) {
  for (char separator : {'.', ','}) {
    platform::SetDecimalSeparator(separator);
    for (int64_t id : {int64_t{7}, int64_t{29999}, int64_t{654321}}) {
      TPulseSettings settings{};
      TakeMessage(bench::MessageText(id, separator), settings);
      EXPECT_TRUE(settings.DataValid);
      EXPECT_EQ(settings.BaseValue, 4);
      EXPECT_EQ(bench::MessageOfWidths(settings.PulseWidth1, settings.PulseWidth2), id)
          << bench::MessageText(id, separator);
    }
  }
  platform::SetDecimalSeparator('.');
}

TEST(BenchLatency, FirstFrameCarryingTheMessageOrANewerOne) {
  const std::vector<Sent> sent{{10, 100 * kMs}, {11, 101 * kMs}, {12, 102 * kMs}, {13, 130 * kMs}};
  // Message 11 arrives after 12 from another connection and wins frame 2.
  const std::vector<FrameMark> frames{
      {90 * kMs, std::nullopt}, {110 * kMs, 12}, {135 * kMs, 11}, {160 * kMs, 13}};
  const bench::Latencies l = bench::MatchLatencies(frames, sent);
  ASSERT_EQ(l.carriedMs.size(), 4u);
  EXPECT_NEAR(l.carriedMs[0], 10, 1e-9);
  EXPECT_NEAR(l.carriedMs[1], 9, 1e-9);
  EXPECT_NEAR(l.carriedMs[2], 8, 1e-9);
  EXPECT_NEAR(l.carriedMs[3], 30, 1e-9) << "frame 2 pulses an older message";
  EXPECT_EQ(l.neverCarried, 0u);
  ASSERT_EQ(l.ownMs.size(), 3u);
  EXPECT_NEAR(l.ownMs[0], 8, 1e-9);
  EXPECT_NEAR(l.ownMs[1], 34, 1e-9);
  EXPECT_NEAR(l.ownMs[2], 30, 1e-9);
}

TEST(BenchLatency, AMessageAfterTheLastFrameIsNeverCarried) {
  const std::vector<Sent> sent{{0, 10 * kMs}, {1, 60 * kMs}};
  const std::vector<FrameMark> frames{{20 * kMs, 0}, {45 * kMs, 0}};
  const bench::Latencies l = bench::MatchLatencies(frames, sent);
  ASSERT_EQ(l.carriedMs.size(), 1u);
  EXPECT_NEAR(l.carriedMs[0], 10, 1e-9);
  EXPECT_EQ(l.neverCarried, 1u);
  EXPECT_EQ(l.ownMs.size(), 1u) << "a message counts once, at its first frame";
}

constexpr char kCyclictestOutput[] =
    "# /dev/cpu_dma_latency set to 0us\n"
    "000000 000000\n"
    "000001 000002\n"
    "000002 000005\n"
    "000003 000002\n"
    "000004 000000\n"
    "# Total: 000000009\n"
    "# Min Latencies: 00001\n"
    "# Avg Latencies: 00002\n"
    "# Max Latencies: 00040\n"
    "# Histogram Overflows: 00001\n"
    "# Histogram Overflow at cycle number:\n"
    "# Thread 0: 00007\n";

TEST(BenchCyclictest, HistogramAndSummary) {
  const auto h = bench::ParseCyclictest(kCyclictestOutput);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->buckets.size(), 5u);
  EXPECT_EQ(h->overflows, 1u);
  EXPECT_EQ(h->Samples(), 10u);
  EXPECT_EQ(h->minUs, 1);
  EXPECT_EQ(h->avgUs, 2);
  EXPECT_EQ(h->maxUs, 40);
  EXPECT_EQ(h->PercentileUs(0), 1);
  EXPECT_EQ(h->PercentileUs(20), 1);
  EXPECT_EQ(h->PercentileUs(50), 2);
  EXPECT_EQ(h->PercentileUs(90), 3);
  EXPECT_FALSE(h->PercentileUs(99)) << "the rank falls among the overflows";
}

TEST(BenchCyclictest, OutputWithoutAHistogramIsRejected) {
  EXPECT_FALSE(bench::ParseCyclictest(""));
  EXPECT_FALSE(bench::ParseCyclictest("T: 0 ( 1234) P: 0 I:25000 C: 40 Min: 5 Act: 9 Avg: 8\n"));
  EXPECT_FALSE(bench::ParseCyclictest("000001 000002\n")) << "cut off before its summary";
}

TEST(BenchLoad, OptionsSurviveTheCommandLine) {
  bench::LoadOptions o;
  o.port = 40123;
  o.seconds = 2.5;
  o.decimalSeparator = ',';
  o.clients = 7;
  o.messagesPerSecond = 11;
  o.junkPerSecond = 13;
  o.recordPath = "records/load x";
  const bench::LoadOptions back = bench::ParseLoadArguments(bench::LoadArguments(o));
  EXPECT_EQ(back.port, 40123);
  EXPECT_EQ(back.seconds, 2.5);
  EXPECT_EQ(back.decimalSeparator, ',');
  EXPECT_EQ(back.clients, 7);
  EXPECT_EQ(back.messagesPerSecond, 11);
  EXPECT_EQ(back.junkPerSecond, 13);
  EXPECT_EQ(back.recordPath, "records/load x");
  EXPECT_THROW(bench::ParseLoadArguments({"--colour", "red"}), std::invalid_argument);
}

TEST(BenchLoad, ClientsReachTheRealServer) {
  support::EnsureApp();
  support::ErrorCapture errors;
  support::HostLookup hosts;
  support::RecordingPorts ports;
  PulseSettings = {};
  platform::SetDecimalSeparator(',');
  auto form = std::make_unique<TForm1>(TForm1::Devices{hosts, ports});
  form->Timerstart->SetEnabled(false);
  form->Editport->setText(QString::number(support::FreePort()));
  platform::Dispatch([&] { form->start(nullptr); });
  form->Timer1->SetEnabled(false);
  ASSERT_TRUE(form->ServerSocket->Active());

  std::string path = ::testing::TempDir() + "tivalo-test-load-XXXXXX";
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  bench::LoadOptions o;
  o.port = form->ServerSocket->BoundPort();
  o.seconds = 0.5;
  o.decimalSeparator = ',';
  o.clients = 4;
  o.messagesPerSecond = 20;
  o.junkPerSecond = 10;
  o.recordPath = path;
  int code = -1;
  std::atomic<bool> done{false};
  std::thread clients([&] {
    code = bench::RunLoadClients(o);
    done = true;
  });
  support::PumpUntil([&] { return form->ServerSocket->Connections().size() == 5; });
  const size_t connected = form->ServerSocket->Connections().size();
  // The clients end by themselves; the loop runs until their last message is read.
  support::PumpUntil([&] { return done.load(); }, 10000);
  clients.join();
  support::PumpUntil([] { return false; }, 200);

  EXPECT_EQ(connected, 5u);
  ASSERT_EQ(code, 0);
  const bench::LoadRecord r = bench::ReadLoadRecord(path);
  ::unlink(path.c_str());
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_NEAR(static_cast<double>(r.sent.size()), 4 * 20 * 0.5, 2);
  EXPECT_NEAR(static_cast<double>(r.junkSent), 10 * 0.5, 1);
  for (size_t i = 1; i < r.sent.size(); ++i) {
    EXPECT_EQ(r.sent[i].id, r.sent[i - 1].id + 1);
    EXPECT_GE(r.sent[i].ns, r.sent[i - 1].ns);
  }
  ASSERT_FALSE(r.sent.empty());
  EXPECT_EQ(bench::MessageOfWidths(PulseSettings.PulseWidth1, PulseSettings.PulseWidth2),
            r.sent.back().id)
      << "the last message wins";
  EXPECT_GE(errors.shown().size(), 1u);
  EXPECT_LE(errors.shown().size(), r.junkSent) << "only the invalid texts raise errors";
  EXPECT_TRUE(form->ServerSocket->Connections().empty()) << "the clients closed";
  platform::SetDecimalSeparator('.');
}

}  // namespace
