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

std::string Hex(int32_t address) {
  return HexAddress(static_cast<uint32_t>(address));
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
  // The calling thread holds the port already: through Ioperm for each of
  // held, or through Iopl when held is empty.
  DirectWriter(IPortSystem& system, uint16_t port, std::vector<uint16_t> held,
               PortFailureHandler onFailure)
      : system_(system), port_(port), held_(std::move(held)), failure_(std::move(onFailure)) {}
  ~DirectWriter() override { Release(system_, held_); }

  void Out32(int32_t address, int32_t data) noexcept override {
    if (address != port_) {
      // Any other port is not ours: outb would kill the process, or worse,
      // reach a device that is not a parallel port.
      failure_.Report(
          "Ausgabe an 0x%X verworfen: ge\xF6"
          "ffnet ist 0x%X",
          static_cast<uint32_t>(address), unsigned{port_});
      return;
    }
    system_.Outb(static_cast<uint8_t>(data & 0xFF), port_);
  }

  static void Release(IPortSystem& system, const std::vector<uint16_t>& held) noexcept {
    if (held.empty()) {
      system.Iopl(0);
    } else {
      for (const uint16_t p : held) system.Ioperm(p, 1, false);
    }
  }

 private:
  IPortSystem& system_;
  uint16_t port_;
  std::vector<uint16_t> held_;
  FailureLatch failure_;
};

// The three addresses of the motherboards' own ports.
bool IsLegacyAddress(int32_t address) {
  return address == 0x378 || address == 0x3BC || address == 0x278;
}

// Bits 7 to 5 of the extended control register.
const char* EcrModeName(unsigned mode) {
  static const char* const kNames[] = {"SPP", "PS2",        "FIFO", "ECP",
                                       "EPP", "reserviert", "Test", "Konfiguration"};
  return kNames[mode & 7];
}
constexpr unsigned kEcrModeShift = 5;
// Standard mode, in which the data register drives the pins whatever the
// direction bit says; error and service interrupts and DMA off.
constexpr uint8_t kEcrStandardMode = 0x14;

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

PortWriterFactory::PortWriterFactory(IPortSystem& system, PortRoots roots, CounterClock clock,
                                     PortFailureHandler onFailure, std::size_t simulatedCapacity)
    : system_(system),
      inventory_(system, std::move(roots)),
      clock_(std::move(clock)),
      onFailure_(std::move(onFailure)),
      simulatedCapacity_(simulatedCapacity) {}

PortOutput PortWriterFactory::Open(int32_t address) {
  const MachinePorts machine = inventory_.Read();
  Attempt device = OpenDevice(address, machine);
  if (device.writer) return {std::move(device.writer), Utf8ToAnsi("Ausgabe: " + device.text), {}};
  Attempt direct = OpenDirect(address, machine);
  if (direct.writer) return {std::move(direct.writer), Utf8ToAnsi("Ausgabe: " + direct.text), {}};
  const std::string why = device.text + "; " + direct.text;
  return {std::make_unique<SimulatedPort>(clock_, simulatedCapacity_),
          Utf8ToAnsi("Ausgabe: simuliert — " + why), Utf8ToAnsi(why)};
}

PortWriterFactory::Attempt PortWriterFactory::OpenDevice(int32_t address,
                                                         const MachinePorts& machine) {
  const KernelPort* port =
      address < 0 ? nullptr : machine.AtAddress(static_cast<uint32_t>(address));
  if (!port) {
    std::string text = "kein Parallelport mit Adresse " + Hex(address);
    if (machine.kernel.empty()) return {nullptr, text + "; der Kernel kennt keinen"};
    return {nullptr, text + "; der Kernel kennt " + inventory_.DescribeAll(machine)};
  }
  const std::string path = inventory_.DevicePath(*port);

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
  // The claim puts the port into a mode whose data register drives the pins,
  // unless another user left the port's transfer mode at EPP or ECP; then
  // writes would go to a FIFO or an address cycle instead.
  std::string note;
  int mode = -1;
  const int getError = system_.Ioctl(fd, PPGETMODE, &mode);
  if (getError || (mode != IEEE1284_MODE_COMPAT && mode != IEEE1284_MODE_NIBBLE)) {
    int compat = IEEE1284_MODE_COMPAT;
    if (const int error = system_.Ioctl(fd, PPSETMODE, &compat)) {
      system_.Ioctl(fd, PPRELEASE, nullptr);
      return {nullptr,
              path + " lässt sich nicht in den Kompatibilitätsmodus stellen: " + SystemText(error)};
    }
    char from[32];
    std::snprintf(from, sizeof from, getError ? "unbekannt" : "0x%X", static_cast<unsigned>(mode));
    note = std::string("; Modus ") + from + " auf Kompatibilität gestellt";
  }
  // Data lines driven, not read.
  int forward = 0;
  if (const int error = system_.Ioctl(fd, PPDATADIR, &forward)) {
    system_.Ioctl(fd, PPRELEASE, nullptr);
    return {nullptr,
            path + " lässt die Datenleitungen nicht auf Ausgabe stellen: " + SystemText(error)};
  }
  return {std::make_unique<PpdevWriter>(system_, std::move(owned), path, address, onFailure_),
          inventory_.Describe(*port) + note};
}

PortWriterFactory::Attempt PortWriterFactory::OpenDirect(int32_t address,
                                                         const MachinePorts& machine) {
  if (address < 0 || address > 0xFFFF) {
    return {nullptr, Hex(address) + " liegt außerhalb des Portbereichs"};
  }
  const auto data = static_cast<uint16_t>(address);
  const KernelPort* kernelPort = machine.AtAddress(data);
  const PciParallel* pciPort = machine.PciPortAt(data);
  // An unknown I/O port may belong to a disk controller or to the firmware.
  if (!IsLegacyAddress(address) && !kernelPort && !pciPort) {
    return {nullptr, "direkter Portzugriff verweigert: an " + Hex(address) +
                         " zeigt der Rechner keinen Parallelport"};
  }

  std::string what;
  int ecr = -1;
  if (kernelPort) {
    what = kernelPort->Name() + ", " + kernelPort->Bus() + ", " + kernelPort->ModeText();
    if (kernelPort->HasEcr()) {
      ecr = static_cast<int>(kernelPort->baseHi) + 2;
    }
  } else if (pciPort) {
    if (pciPort->MayHaveEcr()) {
      return {nullptr, "direkter Portzugriff verweigert: die PCI-Karte " + pciPort->slot +
                           " kann ein ECR haben, dessen Adresse erst ihr Treiber zeigt "
                           "(parport_pc laden)"};
    }
    what = "PCI " + pciPort->slot + " ohne Treiber";
  } else {
    what = "kein Treiber meldet den Port; ECR nicht geprüft";
  }
  if (ecr > 0xFFFF) {
    return {nullptr, "direkter Portzugriff verweigert: das ECR von " + Hex(address) +
                         " läge außerhalb des Portbereichs"};
  }

  // ioperm reaches only the first 0x400 ports; above them only iopl opens a
  // port to an outb of this thread, and it opens them all. The writer keeps
  // to its one address either way.
  std::vector<uint16_t> held;
  const bool low = address < 0x400 && ecr < 0x400;
  if (low) {
    for (const int p : {address, ecr}) {
      if (p < 0) continue;
      if (const int error = system_.Ioperm(static_cast<unsigned long>(p), 1, true)) {
        DirectWriter::Release(system_, held);
        if (error == EPERM || error == EACCES) {
          return {nullptr, "kein Recht auf direkten Portzugriff"};
        }
        return {nullptr, "direkter Portzugriff nicht möglich: " + SystemText(error)};
      }
      held.push_back(static_cast<uint16_t>(p));
    }
  } else if (const int error = system_.Iopl(3)) {
    if (error == EPERM || error == EACCES) return {nullptr, "kein Recht auf direkten Portzugriff"};
    return {nullptr, "direkter Portzugriff nicht möglich: " + SystemText(error)};
  }

  if (ecr >= 0) {
    const auto ecrPort = static_cast<uint16_t>(ecr);
    const unsigned before = system_.Inb(ecrPort) >> kEcrModeShift;
    if (before == 0) {
      what += "; ECR " + Hex(ecr) + ": SPP";
    } else {
      system_.Outb(kEcrStandardMode, ecrPort);
      const unsigned after = system_.Inb(ecrPort) >> kEcrModeShift;
      if (after != 0) {
        DirectWriter::Release(system_, held);
        return {nullptr, std::string("direkter Portzugriff verweigert: das ECR ") + Hex(ecr) +
                             " bleibt im Modus " + EcrModeName(after) +
                             ", in dem das Datenregister die Leitungen nicht treibt"};
      }
      what +=
          std::string("; ECR ") + Hex(ecr) + " von " + EcrModeName(before) + " auf SPP gestellt";
    }
  } else if (kernelPort || pciPort) {
    what += "; ohne ECR";
  }
  return {std::make_unique<DirectWriter>(system_, data, std::move(held), onFailure_),
          "direkter Portzugriff " + Hex(address) + " (" + what + ")"};
}

}  // namespace platform
