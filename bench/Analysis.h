#pragma once
// The arithmetic of the benchmark, apart from the clocks and sockets that feed
// it: percentiles, frames from recorded port writes, lateness against the
// frame grid, the widths that name a load message, message-to-frame latency
// and the reference histogram of cyclictest.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recording/Ports.h"

namespace bench {

// Nearest rank: the smallest value with at least p percent of the sample at or
// below it (p = 0 gives the minimum). Empty samples give nothing.
std::optional<double> Percentile(std::vector<double> values, double p);

struct Summary {
  std::size_t count = 0;
  double min = 0, median = 0, p99 = 0, max = 0, mean = 0;
};
Summary Summarize(const std::vector<double>& values);

// One port write as the recording writer saw it, stamped by NowNs, with the
// widths that the frame was asked for at that moment.
using PortWrite = recording::Write;

struct Frame {
  int64_t startNs;            // the first write
  double pulse1Us, pulse2Us;  // write to write
  double width1Ms, width2Ms;  // requested
};

// Every four writes are one frame. Writes that do not look like a frame
// (pulse byte, base, pulse byte, base) make the whole list invalid.
std::optional<std::vector<Frame>> FramesOf(std::span<const PortWrite> writes, std::size_t first,
                                           std::size_t end);

// Measured minus requested, per pulse, in microseconds; the requested width
// is the one a wait actually holds (at most maxWaitMs).
std::vector<double> WidthErrorsUs(const std::vector<Frame>& frames, double maxWaitMs);

struct GridTiming {
  std::vector<double> latenessMs;  // start minus the latest grid point not after it
  std::vector<double> periodMs;    // start to next start
  int64_t missedTicks = 0;         // grid points without a frame between two frames
};
// Grid points lie at originNs + k * intervalNs, k >= 1.
GridTiming AgainstGrid(const std::vector<int64_t>& startsNs, int64_t originNs, int64_t intervalNs);

// The load messages name themselves by their widths: message k asks for
// 1.5 ms + (k mod 1000) x 0.1 us and 1.5 ms + (k div 1000) x 0.1 us, so the
// widths stay near the defaults and any frame tells which message it carries.
inline constexpr int64_t kMaxMessageId = 1000 * 1000 - 1;
std::pair<double, double> WidthsOfMessage(int64_t id);
std::string MessageText(int64_t id, char decimalSeparator);  // "1.5123/1.5007/4/"
std::optional<int64_t> MessageOfWidths(double width1Ms, double width2Ms);

struct Sent {
  int64_t id;  // ascending in send order
  int64_t ns;  // CLOCK_MONOTONIC just before the send
};
struct FrameMark {
  int64_t startNs;
  std::optional<int64_t> id;  // the message whose widths the frame pulses
};
struct Latencies {
  // Send to the first frame that carries this message or one sent after it:
  // the last message wins, so most are replaced before any frame runs.
  std::vector<double> carriedMs;
  std::size_t neverCarried = 0;  // no later frame carried it or a newer one
  // Send to the first frame that pulses this very message's widths.
  std::vector<double> ownMs;
};
// frames in start order; sent in id order.
Latencies MatchLatencies(const std::vector<FrameMark>& frames, const std::vector<Sent>& sent);

// What `cyclictest -q -h <us>` prints: one line per microsecond bucket, then
// a summary of comment lines.
struct CyclictestHistogram {
  std::vector<uint64_t> buckets;  // buckets[i]: latencies of i us
  uint64_t overflows = 0;         // beyond the last bucket
  std::optional<double> minUs, avgUs, maxUs;
  uint64_t Samples() const;
  // Nearest rank over the buckets and overflows; nothing when the rank falls
  // among the overflows or there are no samples.
  std::optional<double> PercentileUs(double p) const;
};
std::optional<CyclictestHistogram> ParseCyclictest(std::string_view output);

}  // namespace bench
