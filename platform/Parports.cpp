/*
 * Builds a snapshot of the machine's parallel ports from sysfs and procfs and answers questions
 * about it. Read gathers the PCI functions with their I/O ranges first and the kernel's parport
 * entries second, because each kernel port is matched against those ranges to find its card. The
 * parsing helpers return nothing for a malformed number, and Read then skips that entry or leaves
 * the field at its default. The lookups search the snapshot and touch no files.
 */
#include "platform/Parports.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <utility>

namespace platform {
namespace {

// The kernel's resource flag of an I/O port range.
constexpr unsigned long long kIoResource = 0x100;
// A BAR's lines come first in a PCI function's resource file; after them
// come its ROM and, on a bridge, the windows that span the devices behind it.
constexpr int kBars = 6;
// Data, status and control.
constexpr uint32_t kPortRegisters = 3;

// The N of "parportN", or nothing.
std::optional<int> ParportNumber(const std::string& name) {
  constexpr std::string_view kPrefix = "parport";
  // One to four digits may follow the prefix, which keeps the number at 9999 or below, so the int
  // cannot overflow.
  if (name.size() <= kPrefix.size() || name.size() > kPrefix.size() + 4 ||
      name.compare(0, kPrefix.size(), kPrefix) != 0) {
    return std::nullopt;
  }
  int number = 0;
  for (size_t i = kPrefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    number = number * 10 + (name[i] - '0');
  }
  return number;
}

// An unsigned number in the base's digits, the whole word; nothing otherwise.
std::optional<unsigned long long> Number(const std::string& word, int base) {
  if (word.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : word) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Tests before multiplying, since an unsigned overflow would wrap silently. In base 16 with
    // digit 15 the largest value that may still grow is 0x0FFFFFFFFFFFFFFF.
    if (digit >= base ||
        value > (~0ULL - static_cast<unsigned>(digit)) / static_cast<unsigned>(base))
      return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  return value;
}

// Takes hexadecimal with or without "0x". A bare "0x" is left whole and fails in Number at the x.
std::optional<unsigned long long> HexNumber(std::string word) {
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word.erase(0, 2);
  return Number(word, 16);
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Drops empty parts and removes blanks, tabs and line ends wherever they stand, so
// "PCSPP,TRISTATE\n" gives two clean words that Has can compare exactly.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : text) {
    if (c == separator) {
      if (!part.empty()) parts.push_back(std::move(part));
      // A moved-from string has an unspecified value, so it is emptied before the next part.
      part.clear();
    } else if (c != '\n' && c != ' ' && c != '\t') {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

bool Has(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Kept for PCI functions of other classes too, because a kernel port's base is looked up in the
// ranges of them all.
struct PciFunction {
  std::string slot;
  uint32_t classCode = 0;
  std::vector<IoRange> io;
};

}  // namespace

// For 0xD010 the range must reach at least 0xD012; one that ends at 0xD011 is too short.
bool PciParallel::HasPortAt(uint32_t address) const {
  // Only the first range: on an ECP card the next one holds the extended
  // registers, whose first is a FIFO, not a data register.
  return !io.empty() && io.front().first == address &&
         io.front().last >= address + kPortRegisters - 1;
}

bool KernelPort::HasEcr() const {
  // The driver lists ECP, or its FIFO's compatibility mode, only after it
  // found the extended control register.
  return baseHi != 0 && (Has(modes, "ECP") || Has(modes, "COMPAT"));
}

// The order follows kNames, not the kernel's list, and words without an entry there are left out:
// PCSPP, TRISTATE and DMA read "SPP/PS2".
std::string KernelPort::ModeText() const {
  static const std::pair<const char*, const char*> kNames[] = {
      {"PCSPP", "SPP"}, {"TRISTATE", "PS2"}, {"EPP", "EPP"}, {"ECP", "ECP"}};
  std::string text;
  for (const auto& [kernel, shown] : kNames) {
    if (Has(modes, kernel)) text += (text.empty() ? "" : "/") + std::string(shown);
  }
  return text.empty() ? "Modi unbekannt" : text;
}

// The pointer leads into this object's vector, so it is valid only while the MachinePorts lives
// and its list is unchanged.
const KernelPort* MachinePorts::AtAddress(uint32_t address) const {
  for (const KernelPort& p : kernel) {
    if (p.base == address) return &p;
  }
  return nullptr;
}

const KernelPort* MachinePorts::Numbered(int number) const {
  for (const KernelPort& p : kernel) {
    if (p.number == number) return &p;
  }
  return nullptr;
}

const PciParallel* MachinePorts::PciPortAt(uint32_t address) const {
  for (const PciParallel& p : pci) {
    if (p.HasPortAt(address)) return &p;
  }
  return nullptr;
}

bool MachinePorts::IsParallelPort(uint32_t address) const {
  return AtAddress(address) != nullptr || PciPortAt(address) != nullptr;
}

PortInventory::PortInventory(IPortSystem& system, PortRoots roots)
    : system_(system), roots_(std::move(roots)) {}

MachinePorts PortInventory::Read() const {
  MachinePorts ports;

  std::vector<PciFunction> functions;
  const std::string pciRoot = roots_.sys + "/bus/pci/devices";
  for (std::string& slot : system_.ListDirectory(pciRoot)) {
    PciFunction f;
    const std::string dir = pciRoot + "/" + slot;
    const auto classText = system_.ReadTextFile(dir + "/class");
    const auto words = classText ? Words(*classText) : std::vector<std::string>{};
    const auto classCode = words.empty() ? std::nullopt : HexNumber(words.front());
    if (!classCode) continue;
    f.classCode = static_cast<uint32_t>(*classCode);
    if (const auto resource = system_.ReadTextFile(dir + "/resource")) {
      std::istringstream lines(*resource);
      std::string line;
      // Counts lines, not accepted ranges: a memory or unused BAR still takes up one of the six,
      // so the ROM and bridge windows stay out.
      for (int bar = 0; bar < kBars && std::getline(lines, line); ++bar) {
        const auto fields = Words(line);
        if (fields.size() < 3) continue;
        const auto first = HexNumber(fields[0]);
        const auto last = HexNumber(fields[1]);
        const auto flags = HexNumber(fields[2]);
        if (!first || !last || !flags || !(*flags & kIoResource)) continue;
        // Drops a range that starts at 0 or runs backwards. The limit of 0xFFFF is the end of the
        // x86 port space and also keeps the casts below from losing bits.
        if (*first == 0 || *last < *first || *last > 0xFFFF) continue;
        f.io.push_back({static_cast<uint32_t>(*first), static_cast<uint32_t>(*last)});
      }
    }
    // The slot is moved only now, after dir has been built from it.
    f.slot = std::move(slot);
    functions.push_back(std::move(f));
  }
  // Directory order is unspecified; sorting makes the result repeatable and fixes which function
  // is tried first for a kernel port.
  std::sort(functions.begin(), functions.end(),
            [](const PciFunction& a, const PciFunction& b) { return a.slot < b.slot; });
  for (const PciFunction& f : functions) {
    // The class code has three bytes: 0x070103 gives 0x0701 for a parallel controller and 3 as its
    // interface.
    if ((f.classCode >> 8) == 0x0701) ports.pci.push_back({f.slot, f.classCode & 0xFF, f.io});
  }

  const std::string parportRoot = roots_.proc + "/sys/dev/parport";
  for (const std::string& name : system_.ListDirectory(parportRoot)) {
    const auto number = ParportNumber(name);
    if (!number) continue;
    const std::string dir = parportRoot + "/" + name;
    const auto baseText = system_.ReadTextFile(dir + "/base-addr");
    if (!baseText) continue;
    const auto fields = Words(*baseText);
    const auto base = fields.empty() ? std::nullopt : Number(fields[0], 10);
    if (!base || *base > 0xFFFF) continue;
    KernelPort port;
    port.number = *number;
    port.base = static_cast<uint32_t>(*base);
    if (fields.size() > 1) {
      // A missing, malformed or too large second number leaves baseHi at 0, and the port is still
      // listed without extended registers.
      if (const auto hi = Number(fields[1], 10); hi && *hi <= 0xFFFF) {
        port.baseHi = static_cast<uint32_t>(*hi);
      }
    }
    // Without readable modes the list stays empty, so HasEcr is false and ModeText says they are
    // unknown.
    if (const auto modes = system_.ReadTextFile(dir + "/modes")) port.modes = Split(*modes, ',');
    // The first function in slot order with a range around the base wins. If none has one, pciSlot
    // stays empty and Bus reports "ISA".
    for (const PciFunction& f : functions) {
      const bool holds = std::any_of(f.io.begin(), f.io.end(),
                                     [&](const IoRange& r) { return r.Contains(port.base); });
      if (holds) {
        port.pciSlot = f.slot;
        break;
      }
    }
    ports.kernel.push_back(std::move(port));
  }
  std::sort(ports.kernel.begin(), ports.kernel.end(),
            [](const KernelPort& a, const KernelPort& b) { return a.number < b.number; });
  return ports;
}

std::string PortInventory::DevicePath(const KernelPort& port) const {
  return roots_.dev + "/" + port.Name();
}

std::string PortInventory::Describe(const KernelPort& port) const {
  return DevicePath(port) + " (" + HexAddress(port.base) + ", " + port.Bus() + ", " +
         port.ModeText() + ")";
}

std::string PortInventory::DescribeAll(const MachinePorts& ports) const {
  if (ports.kernel.empty()) return "keiner";
  std::string text;
  // The separator goes before each port but the first, which is the one that finds the text empty.
  for (const KernelPort& p : ports.kernel) text += (text.empty() ? "" : ", ") + Describe(p);
  return text;
}

std::string HexAddress(uint32_t address) {
  // The longest result, "0xFFFFFFFF", takes 11 bytes with its terminator.
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", address);
  return text;
}

}  // namespace platform
