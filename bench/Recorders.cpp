/*
 * Records counter costs and server reads beside the running frames. Both recorders append
 * timestamped entries to vectors sized beforehand, and drop new entries once these are full.
 * Sample fills the cost sampler and Take reduces a stretch of time to medians; the read recorder
 * wraps the server's handler from construction to destruction.
 */
#include "bench/Recorders.h"

#include <memory>
#include <utility>

#include "bench/Clock.h"
#include "timing/HRTimer.h"
#include "timing/TSC.h"

namespace bench {

CostSampler::CostSampler(std::size_t samples) {
  std::vector<double> bracket;
  bracket.reserve(100'001);
  for (int i = 0; i < 100'001; ++i) {
    const int64_t a = NowNs();
    const int64_t b = NowNs();
    bracket.push_back(static_cast<double>(b - a));
  }
  // The clock's own cost: a call timed at 1,250 ns with a bracket of 50 ns counts as 1,200 ns.
  bracketNs_ = *Percentile(bracket, 50);
  Prefault(starts_, samples);
  Prefault(reads_, samples * kReadsPerSample);
}

void CostSampler::Sample() {
  if (starts_.size() == starts_.capacity()) return;
  HRTimer::TMeasurement m;
  int64_t a = NowNs();
  HRTimer::StartMeasurement(m);
  int64_t b = NowNs();
  starts_.push_back({a, static_cast<double>(b - a) - bracketNs_});
  for (int i = 0; i < kReadsPerSample; ++i) {
    int64_t value;
    a = NowNs();
    TSC::ReadTSC(value);
    b = NowNs();
    reads_.push_back({a, static_cast<double>(b - a) - bracketNs_});
  }
}

// Both bounds are inclusive. A stretch without samples leaves cost and count at zero.
Costs CostSampler::Take(int64_t fromNs, int64_t toNs) {
  const auto within = [&](const std::vector<Timed>& samples) {
    std::vector<double> v;
    for (const Timed& t : samples) {
      if (t.ns >= fromNs && t.ns <= toNs) v.push_back(t.cost);
    }
    return v;
  };
  const std::vector<double> reads = within(reads_), starts = within(starts_);
  Costs c;
  c.reads = reads.size();
  c.starts = starts.size();
  if (!reads.empty()) c.readUs = *Percentile(reads, 50) / 1e3;
  if (!starts.empty()) c.startUs = *Percentile(starts, 50) / 1e3;
  reads_.clear();
  starts_.clear();
  return c;
}

ReadRecorder::ReadRecorder(platform::TServerSocket& server, std::size_t capacity)
    : server_(server), receive_(server.OnClientRead) {
  Prefault(reads_, capacity);
  server_.OnClientRead = [this](platform::TCustomWinSocket& s) {
    // Taken before the handler runs, so its duration is not in the timestamp.
    const int64_t ns = NowNs();
    const bool room = reads_.size() < reads_.capacity();
    try {
      receive_(s);
    } catch (...) {
      // Logged, then rethrown, so that the server still sees the error.
      if (room) reads_.push_back({ns, true});
      throw;
    }
    if (room) reads_.push_back({ns, false});
  };
}

ReadRecorder::~ReadRecorder() {
  // The server must outlive the recorder, and a handler set meanwhile is overwritten here.
  server_.OnClientRead = receive_;
}

}  // namespace bench
