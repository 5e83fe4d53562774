#include "platform/PortWriters.h"

#include <fcntl.h>
#include <sys/ioctl.h>

// After sys/ioctl.h, whose macros they use.
#include <linux/parport.h>
#include <linux/ppdev.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/Ansi.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

std::string Hex(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", address);
  return text;
}

// Remembers a writer's first failure and tells it once. The text goes into a
// fixed buffer so that making it inside a frame allocates nothing; the formats
// are therefore written in Windows-1252 bytes ("\xF6" is "ö").
class FailureLatch {
 public:
  explicit FailureLatch(PortFailureHandler handler) : handler_(std::move(handler)) {}

  __attribute__((format(printf, 2, 3))) void Report(const char* format, ...) noexcept {
    if (reported_) return;
    reported_ = true;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text_, sizeof text_, format, args);
    va_end(args);
    if (!handler_) return;
    try {
      handler_(std::string_view(text_));
    } catch (...) {
      // Telling must never end the frame.
    }
  }

 private:
  PortFailureHandler handler_;
  bool reported_ = false;
  char text_[256] = {};
};

class PpdevWriter final : public IPortWriter {
 public:
  // fd is claimed already.
  PpdevWriter(IPortSystem& system, UniqueFd fd, std::string path, int32_t address,
              PortFailureHandler onFailure)
      : system_(system),
        fd_(std::move(fd)),
        path_(std::move(path)),
        address_(address),
        failure_(std::move(onFailure)) {}
  ~PpdevWriter() override { system_.Ioctl(fd_.Get(), PPRELEASE, nullptr); }

  void Out32(int32_t address, int32_t data) noexcept override {
    if (address != address_) {
      // Never send bytes meant for another port to this one.
      failure_.Report(
          "Ausgabe an 0x%X verworfen: ge\xF6"
          "ffnet ist %s",
          static_cast<uint32_t>(address), path_.c_str());
      return;
    }
    unsigned char byte = static_cast<unsigned char>(data & 0xFF);
    if (const int error = system_.Ioctl(fd_.Get(), PPWDATA, &byte)) {
      failure_.Report("Ausgabe auf %s fehlgeschlagen: %s (%d)", path_.c_str(),
                      PlainSystemText(error), error);
    }
  }

 private:
  IPortSystem& system_;
  UniqueFd fd_;  // closed through the port system
  std::string path_;
  int32_t address_;
  FailureLatch failure_;
};

class DirectWriter final : public IPortWriter {
 public:
  // The calling thread holds the port through Ioperm already.
  DirectWriter(IPortSystem& system, uint16_t port, PortFailureHandler onFailure)
      : system_(system), port_(port), failure_(std::move(onFailure)) {}
  ~DirectWriter() override { system_.Ioperm(port_, 1, false); }

  void Out32(int32_t address, int32_t data) noexcept override {
    if (address != port_) {
      // Any other port is not ours: outb would kill the process.
      failure_.Report(
          "Ausgabe an 0x%X verworfen: ge\xF6"
          "ffnet ist 0x%X",
          static_cast<uint32_t>(address), unsigned{port_});
      return;
    }
    system_.Outb(static_cast<uint8_t>(data & 0xFF), port_);
  }

 private:
  IPortSystem& system_;
  uint16_t port_;
  FailureLatch failure_;
};

// The N of "parportN", or -1.
int ParportNumber(const std::string& name) {
  constexpr std::string_view kPrefix = "parport";
  if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  if (name.size() - kPrefix.size() > 4) return -1;
  int number = 0;
  for (size_t i = kPrefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    number = number * 10 + (name[i] - '0');
  }
  return number;
}

// The first number of a base-addr file ("888\t1912\n" gives "888").
std::string FirstField(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\n");
  if (begin == std::string::npos) return {};
  const size_t end = text.find_first_of(" \t\n", begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace

SimulatedPort::SimulatedPort(CounterClock clock, std::size_t capacity)
    : clock_(std::move(clock)), ring_(std::max<std::size_t>(capacity, 1)) {}

void SimulatedPort::Out32(int32_t address, int32_t data) noexcept {
  PortWrite& slot = ring_[total_ % ring_.size()];
  slot.time = clock_ ? clock_() : 0;
  slot.address = address;
  slot.value = static_cast<uint8_t>(data & 0xFF);
  ++total_;
}

std::vector<PortWrite> SimulatedPort::Latest() const {
  if (total_ <= ring_.size()) return {ring_.begin(), ring_.begin() + static_cast<long>(total_)};
  const auto oldest = ring_.begin() + static_cast<long>(total_ % ring_.size());
  std::vector<PortWrite> writes(oldest, ring_.end());
  writes.insert(writes.end(), ring_.begin(), oldest);
  return writes;
}

// A writer with its description, or none with the reason (both UTF-8).
struct PortWriterFactory::Attempt {
  std::unique_ptr<IPortWriter> writer;
  std::string text;
};

PortWriterFactory::PortWriterFactory(IPortSystem& system, std::string procRoot,
                                     std::string deviceRoot, CounterClock clock,
                                     PortFailureHandler onFailure, std::size_t simulatedCapacity)
    : system_(system),
      procRoot_(std::move(procRoot)),
      deviceRoot_(std::move(deviceRoot)),
      clock_(std::move(clock)),
      onFailure_(std::move(onFailure)),
      simulatedCapacity_(simulatedCapacity) {}

PortOutput PortWriterFactory::Open(int32_t address) {
  Attempt device = OpenDevice(address);
  if (device.writer) return {std::move(device.writer), Utf8ToAnsi("Ausgabe: " + device.text), {}};
  Attempt direct = OpenDirect(address);
  if (direct.writer) return {std::move(direct.writer), Utf8ToAnsi("Ausgabe: " + direct.text), {}};
  const std::string why = device.text + "; " + direct.text;
  return {std::make_unique<SimulatedPort>(clock_, simulatedCapacity_),
          Utf8ToAnsi("Ausgabe: simuliert — " + why), Utf8ToAnsi(why)};
}

std::string PortWriterFactory::FindDevice(int32_t address) {
  std::vector<std::pair<int, std::string>> entries;
  for (std::string& name : system_.ListDirectory(procRoot_)) {
    const int number = ParportNumber(name);
    if (number >= 0) entries.emplace_back(number, std::move(name));
  }
  std::sort(entries.begin(), entries.end());
  const std::string wanted = std::to_string(address);
  for (const auto& [number, name] : entries) {
    const auto text = system_.ReadTextFile(procRoot_ + "/" + name + "/base-addr");
    if (text && FirstField(*text) == wanted) return name;
  }
  return {};
}

PortWriterFactory::Attempt PortWriterFactory::OpenDevice(int32_t address) {
  const std::string name = FindDevice(address);
  if (name.empty()) return {nullptr, "kein Parallelport mit Adresse " + Hex(address)};
  const std::string path = deviceRoot_ + "/" + name;

  int fd = -1;
  if (const int error = system_.Open(path, O_RDWR | O_CLOEXEC, fd)) {
    switch (error) {
      case EACCES:
      case EPERM:
        return {nullptr, "keine Berechtigung für " + path};
      case ENOENT:
        return {nullptr, path + " fehlt (ppdev nicht geladen)"};
      default:
        return {nullptr, path + " lässt sich nicht öffnen: " + SystemText(error)};
    }
  }
  UniqueFd owned(fd, &system_);
  if (const int error = system_.Ioctl(fd, PPCLAIM, nullptr)) {
    if (error == EBUSY) return {nullptr, path + " ist belegt"};
    return {nullptr, path + " lässt sich nicht belegen: " + SystemText(error)};
  }
  return {std::make_unique<PpdevWriter>(system_, std::move(owned), path, address, onFailure_),
          path};
}

PortWriterFactory::Attempt PortWriterFactory::OpenDirect(int32_t address) {
  if (address < 0 || address > 0xFFFF) {
    return {nullptr, Hex(address) + " liegt außerhalb des Portbereichs"};
  }
  if (const int error = system_.Ioperm(static_cast<unsigned long>(address), 1, true)) {
    if (error == EPERM || error == EACCES) return {nullptr, "kein Recht auf direkten Portzugriff"};
    return {nullptr, "direkter Portzugriff nicht möglich: " + SystemText(error)};
  }
  return {std::make_unique<DirectWriter>(system_, static_cast<uint16_t>(address), onFailure_),
          "direkter Portzugriff " + Hex(address)};
}

}  // namespace platform
