#include "bench/Analysis.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <unordered_set>

namespace bench {

std::optional<double> Percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nullopt;
  const double n = static_cast<double>(values.size());
  std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * n));
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank - 1),
                   values.end());
  return values[rank - 1];
}

Summary Summarize(const std::vector<double>& values) {
  Summary s;
  s.count = values.size();
  if (values.empty()) return s;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  s.min = *lo;
  s.max = *hi;
  s.median = *Percentile(values, 50);
  s.p99 = *Percentile(values, 99);
  s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  return s;
}

std::optional<std::vector<Frame>> FramesOf(std::span<const PortWrite> writes, std::size_t first,
                                           std::size_t end) {
  if (end > writes.size() || first > end || (end - first) % 4 != 0) return std::nullopt;
  std::vector<Frame> frames;
  frames.reserve((end - first) / 4);
  for (std::size_t i = first; i < end; i += 4) {
    const PortWrite* w = &writes[i];
    const uint8_t base = w[1].value;
    if (w[0].value != static_cast<uint8_t>(base + 1) ||
        w[2].value != static_cast<uint8_t>(base + 2) || w[3].value != base) {
      return std::nullopt;
    }
    frames.push_back(Frame{w[0].time, static_cast<double>(w[1].time - w[0].time) / 1e3,
                           static_cast<double>(w[3].time - w[2].time) / 1e3, w[0].width1Ms,
                           w[0].width2Ms});
  }
  return frames;
}

std::vector<double> WidthErrorsUs(const std::vector<Frame>& frames, double maxWaitMs) {
  std::vector<double> errors;
  errors.reserve(frames.size() * 2);
  const auto held = [maxWaitMs](double ms) { return std::min(ms, maxWaitMs) * 1e3; };
  for (const Frame& f : frames) {
    errors.push_back(f.pulse1Us - held(f.width1Ms));
    errors.push_back(f.pulse2Us - held(f.width2Ms));
  }
  return errors;
}

GridTiming AgainstGrid(const std::vector<int64_t>& startsNs, int64_t originNs, int64_t intervalNs) {
  GridTiming g;
  g.latenessMs.reserve(startsNs.size());
  int64_t previousTick = -1;
  for (std::size_t i = 0; i < startsNs.size(); ++i) {
    const int64_t sinceOrigin = startsNs[i] - originNs;
    // A frame before the first grid point is early: its lateness is negative.
    const int64_t tick = std::max<int64_t>(1, sinceOrigin >= 0 ? sinceOrigin / intervalNs : 0);
    g.latenessMs.push_back(static_cast<double>(sinceOrigin - tick * intervalNs) / 1e6);
    if (i > 0) {
      g.periodMs.push_back(static_cast<double>(startsNs[i] - startsNs[i - 1]) / 1e6);
      if (tick - previousTick > 1) g.missedTicks += tick - previousTick - 1;
    }
    previousTick = tick;
  }
  return g;
}

std::pair<double, double> WidthsOfMessage(int64_t id) {
  return {1.5 + static_cast<double>(id % 1000) * 1e-4, 1.5 + static_cast<double>(id / 1000) * 1e-4};
}

std::string MessageText(int64_t id, char decimalSeparator) {
  const auto [w1, w2] = WidthsOfMessage(id);
  char text[48];
  std::snprintf(text, sizeof text, "%.4f/%.4f/4/", w1, w2);
  std::string s(text);
  std::replace(s.begin(), s.end(), '.', decimalSeparator);
  return s;
}

std::optional<int64_t> MessageOfWidths(double width1Ms, double width2Ms) {
  const auto step = [](double ms) -> std::optional<int64_t> {
    const double steps = (ms - 1.5) * 1e4;
    const double nearest = std::nearbyint(steps);
    if (!(std::fabs(steps - nearest) < 1e-3) || nearest < 0 || nearest > 999) return std::nullopt;
    return static_cast<int64_t>(nearest);
  };
  const auto low = step(width1Ms);
  const auto high = step(width2Ms);
  if (!low || !high) return std::nullopt;
  return *low + 1000 * *high;
}

Latencies MatchLatencies(const std::vector<FrameMark>& frames, const std::vector<Sent>& sent) {
  Latencies result;
  std::vector<int64_t> newestSoFar(frames.size());
  std::vector<int64_t> starts(frames.size());
  int64_t newest = -1;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].id) newest = std::max(newest, *frames[i].id);
    newestSoFar[i] = newest;
    starts[i] = frames[i].startNs;
  }
  result.carriedMs.reserve(sent.size());
  for (const Sent& s : sent) {
    const auto carries = std::lower_bound(newestSoFar.begin(), newestSoFar.end(), s.id);
    const auto after = std::upper_bound(starts.begin(), starts.end(), s.ns);
    const std::size_t index = std::max(static_cast<std::size_t>(carries - newestSoFar.begin()),
                                       static_cast<std::size_t>(after - starts.begin()));
    if (index >= frames.size()) {
      ++result.neverCarried;
    } else {
      result.carriedMs.push_back(static_cast<double>(starts[index] - s.ns) / 1e6);
    }
  }
  std::unordered_set<int64_t> seen;
  for (const FrameMark& f : frames) {
    if (!f.id || !seen.insert(*f.id).second) continue;
    const auto it = std::lower_bound(sent.begin(), sent.end(), *f.id,
                                     [](const Sent& s, int64_t id) { return s.id < id; });
    if (it != sent.end() && it->id == *f.id && f.startNs > it->ns) {
      result.ownMs.push_back(static_cast<double>(f.startNs - it->ns) / 1e6);
    }
  }
  return result;
}

uint64_t CyclictestHistogram::Samples() const {
  return std::accumulate(buckets.begin(), buckets.end(), overflows);
}

std::optional<double> CyclictestHistogram::PercentileUs(double p) const {
  const uint64_t total = Samples();
  if (total == 0) return std::nullopt;
  uint64_t rank = static_cast<uint64_t>(std::ceil(p / 100.0 * static_cast<double>(total)));
  rank = std::clamp<uint64_t>(rank, 1, total);
  uint64_t below = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    below += buckets[i];
    if (below >= rank) return static_cast<double>(i);
  }
  return std::nullopt;
}

namespace {

// The leading unsigned number of text, after blanks.
std::optional<uint64_t> LeadingNumber(std::string_view text, std::size_t* used = nullptr) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const std::size_t start = i;
  uint64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    ++i;
  }
  if (i == start) return std::nullopt;
  if (used) *used = i;
  return value;
}

std::optional<uint64_t> AfterLabel(std::string_view line, std::string_view label) {
  if (line.substr(0, label.size()) != label) return std::nullopt;
  return LeadingNumber(line.substr(label.size()));
}

}  // namespace

std::optional<CyclictestHistogram> ParseCyclictest(std::string_view output) {
  CyclictestHistogram h;
  bool sawSummary = false;
  while (!output.empty()) {
    const std::size_t eol = output.find('\n');
    std::string_view line = output.substr(0, eol);
    output = eol == std::string_view::npos ? std::string_view{} : output.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == '#') {
      if (auto v = AfterLabel(line, "# Min Latencies:")) h.minUs = static_cast<double>(*v);
      if (auto v = AfterLabel(line, "# Avg Latencies:")) h.avgUs = static_cast<double>(*v);
      if (auto v = AfterLabel(line, "# Max Latencies:")) h.maxUs = static_cast<double>(*v);
      if (auto v = AfterLabel(line, "# Histogram Overflows:")) {
        h.overflows = *v;
        sawSummary = true;
      }
      continue;
    }
    // "000091 000003": the bucket, then the count of the first thread.
    std::size_t used = 0;
    const auto bucket = LeadingNumber(line, &used);
    if (!bucket) continue;
    const auto count = LeadingNumber(line.substr(used));
    if (!count || *bucket > 10'000'000) continue;
    if (h.buckets.size() <= *bucket) h.buckets.resize(*bucket + 1, 0);
    h.buckets[*bucket] += *count;
  }
  if (h.buckets.empty() || !sawSummary) return std::nullopt;
  return h;
}

}  // namespace bench
