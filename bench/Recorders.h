#pragma once
// What the benchmark records while the program runs, besides the port writes:
// the cost of counter reads and measurement set-ups, and the server's reads.
// Everything is allocated before the frames run, so that no allocation or page
// fault lands inside a pulse.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "bench/Analysis.h"
#include "platform/Application.h"
#include "platform/PortWriter.h"
#include "platform/ServerSocket.h"

namespace bench {

// Reserves room and touches every page of it now.
template <class T>
void Prefault(std::vector<T>& v, std::size_t capacity) {
  v.resize(capacity);
  v.clear();
}

// Medians in microseconds of the costs sampled over a stretch of the run, and
// how many samples of each.
struct Costs {
  double readUs = 0, startUs = 0;
  std::size_t reads = 0, starts = 0;
};

// Counter reads and measurement set-ups timed one by one right after frames,
// so that they cost what they cost while the frames ran: a trapped counter
// read is dearer when the machine is busy. The clock reads around each call
// are taken off.
class CostSampler {
 public:
  static constexpr int kReadsPerSample = 5;

  explicit CostSampler(std::size_t samples);
  void Sample();
  // The costs of the samples taken from fromNs to toNs; all samples are then
  // dropped.
  Costs Take(int64_t fromNs, int64_t toNs);

 private:
  struct Timed {
    int64_t ns;
    double cost;
  };
  double bracketNs_ = 0;
  std::vector<Timed> starts_, reads_;
};

// One text the server read, and whether it raised an error.
struct Read {
  int64_t ns;
  bool invalid;
};

// Stands between the server and its read handler and logs every read, while
// it lives; the log is allocated up front for `capacity` reads.
class ReadRecorder {
 public:
  ReadRecorder(platform::TServerSocket& server, std::size_t capacity);
  ~ReadRecorder();
  ReadRecorder(const ReadRecorder&) = delete;
  ReadRecorder& operator=(const ReadRecorder&) = delete;

  std::vector<Read> Take() { return std::move(reads_); }

 private:
  platform::TServerSocket& server_;
  std::function<void(platform::TCustomWinSocket&)> receive_;
  std::vector<Read> reads_;
};

}  // namespace bench
