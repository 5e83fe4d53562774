#pragma once
// Lines for a descriptor that may stop taking them: a pipe nobody reads, a
// terminal paused with Ctrl+S. Callers only queue; one thread of the writer's
// own writes, so no caller ever waits on the descriptor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace platform {

class LineWriter {
 public:
  // What may wait for the descriptor; the line being written counts too.
  struct Bounds {
    std::size_t lines;
    std::size_t bytes;
  };
  static constexpr Bounds kBounds{1024, 256 * 1024};
  // The end of the program waits no longer for a reader.
  static constexpr std::chrono::milliseconds kStopWait{1000};

  // notePrefix starts the line that counts dropped lines (a journal priority).
  explicit LineWriter(int fd, Bounds bounds = kBounds, std::string notePrefix = {});
  // Stop(kStopWait).
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // From now on lines go through the thread. False when it cannot start:
  // lines are then written directly. Once Stop gave up it never starts again.
  bool Start();
  // Gives the thread at most wait to write what is queued, then ends it;
  // later lines are written directly. False when the descriptor did not take
  // everything in time: the rest is dropped, and so is every later line, as a
  // direct write would hang its caller. Start and Stop from one thread.
  bool Stop(std::chrono::milliseconds wait);
  // Whether all that was queued is written within wait; from any thread.
  bool Drain(std::chrono::milliseconds wait);

  // One line, without its end. Queued while the thread runs; when the queue
  // is full the line is dropped and counted, and the count comes as a line of
  // its own once the descriptor takes lines again.
  void Write(std::string line);

  // Lines dropped so far.
  uint64_t Dropped() const;

 private:
  struct Shared;
  static void Run(Shared& shared, int fd);

  int fd_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// "tivalo-server: N Zeilen nicht ausgegeben (Standardfehler nahm keine an)"
std::string DroppedLinesText(uint64_t dropped);

}  // namespace platform
