#pragma once
// The writers behind Out32 and the factory that picks one at each start: the
// ppdev device whose base address matches, else direct port I/O, else a
// simulated port that keeps the latest writes in memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PortSystem.h"
#include "platform/PortWriter.h"

namespace platform {

// Told once per writer, from inside the frame, of its first failed write, as
// Windows-1252 text. Must neither throw nor block: post the text and return.
// Later writes are still attempted, silently: a passing fault heals by itself
// and a vanished device costs one failing call per byte.
using PortFailureHandler = std::function<void(std::string_view ansiMessage)>;
// The counter time stamped on each simulated write.
using CounterClock = std::function<int64_t()>;

inline constexpr char kParportProcRoot[] = "/proc/sys/dev/parport";
inline constexpr char kDeviceRoot[] = "/dev";

// One byte as a writer put it out; the time is on that writer's own clock.
struct PortWrite {
  int64_t time;
  int32_t address;
  uint8_t value;
  bool operator==(const PortWrite&) const = default;
};

// Keeps the latest writes in a ring allocated once, at construction.
class SimulatedPort final : public IPortWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;  // about 25 s of frames

  explicit SimulatedPort(CounterClock clock, std::size_t capacity = kDefaultCapacity);
  void Out32(int32_t address, int32_t data) noexcept override;

  // The kept writes, oldest first.
  std::vector<PortWrite> Latest() const;
  uint64_t TotalWrites() const { return total_; }

 private:
  CounterClock clock_;
  std::vector<PortWrite> ring_;
  uint64_t total_ = 0;
};

class PortWriterFactory final : public IPortWriterFactory {
 public:
  // procRoot and deviceRoot are kParportProcRoot and kDeviceRoot outside tests.
  PortWriterFactory(IPortSystem& system, std::string procRoot, std::string deviceRoot,
                    CounterClock clock, PortFailureHandler onFailure,
                    std::size_t simulatedCapacity = SimulatedPort::kDefaultCapacity);

  // A writer that is open before it is returned; the description names it and,
  // for the simulated port, why nothing better could be had.
  PortOutput Open(int32_t address) override;

 private:
  struct Attempt;
  Attempt OpenDevice(int32_t address);
  Attempt OpenDirect(int32_t address);
  std::string FindDevice(int32_t address);

  IPortSystem& system_;
  std::string procRoot_;
  std::string deviceRoot_;
  CounterClock clock_;
  PortFailureHandler onFailure_;
  std::size_t simulatedCapacity_;
};

}  // namespace platform
