/*
 * Hands out port writers that log to their factory's vectors. The clock is read before the log is
 * touched, so bookkeeping stays out of the stamp; a writer keeps a reference and must not outlive
 * the factory.
 */
#include "tests/support/RecordingPorts.h"

#include <memory>

#include "app/Unit1.h"
#include "tests/support/Clock.h"

namespace support {
namespace {

struct Writer : platform::IPortWriter {
  RecordingPorts& owner;
  explicit Writer(RecordingPorts& o) : owner(o) { ++owner.open; }
  ~Writer() override { --owner.open; }
  void Out32(int32_t address, int32_t data) override {
    const int64_t ns = NowNs();
    auto& w = owner.writes;
    if (w.size() < w.capacity()) {
      w.push_back({ns, address, data, PulseSettings.PulseWidth1, PulseSettings.PulseWidth2});
    } else {
      ++owner.dropped;
    }
  }
};

}  // namespace

RecordingPorts::RecordingPorts(std::size_t capacity) {
  // resize touches the memory; clear keeps its capacity.
  writes.resize(capacity);
  writes.clear();
}

platform::PortOutput RecordingPorts::Open(int32_t address) {
  opened.push_back(address);
  return {std::make_unique<Writer>(*this), description, simulatedBecause};
}

}  // namespace support
