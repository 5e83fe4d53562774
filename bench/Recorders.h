#pragma once
// What the benchmark records while the program runs: every port write, the
// error boxes, the cost of counter reads and measurement set-ups, and the
// server's reads. Everything is allocated before the frames run, so that no
// allocation or page fault lands inside a pulse.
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

// Every byte with its CLOCK_MONOTONIC time and the widths the frame is
// pulsing; the log is allocated once, so a frame allocates nothing.
class RecordingPorts : public platform::IPortWriterFactory {
 public:
  explicit RecordingPorts(std::size_t capacity);

  platform::PortOutput Open(int32_t address) override;
  const std::vector<PortWrite>& Writes() const { return writes_; }
  std::size_t Dropped() const { return dropped_; }

 private:
  struct Writer;
  std::vector<PortWrite> writes_;
  std::size_t dropped_ = 0;
};

// The error display without a modal box: invalid text raises errors by the
// thousand under load.
struct CountingPresenter : platform::IErrorPresenter {
  uint64_t shown = 0;
  void Present(const QString&, const QString&) override { ++shown; }
};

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
