#include "recording/Ports.h"

#include <memory>

#include "app/engine/Engine.h"

namespace recording {
namespace {

struct Writer : platform::IPortWriter {
  Ports& owner;
  explicit Writer(Ports& o) : owner(o) { ++owner.open; }
  ~Writer() override { --owner.open; }
  void Out32(int32_t address, int32_t data) override {
    const int64_t time = owner.clock();
    auto& w = owner.writes;
    if (w.size() < w.capacity()) {
      const ChannelValues* pulsed = FrameThread::Pulsing();
      const ChannelValues widths = pulsed ? *pulsed : ChannelValues{};
      w.push_back({{time, address, static_cast<uint8_t>(data)}, widths[0], widths[1]});
    } else {
      ++owner.dropped;
    }
  }
};

}  // namespace

Ports::Ports(std::size_t capacity) {
  writes.resize(capacity);
  writes.clear();
}

platform::PortOutput Ports::Open(int32_t address) {
  opened.push_back(address);
  return {std::make_unique<Writer>(*this), description, simulatedBecause};
}

}  // namespace recording
