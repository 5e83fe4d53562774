#pragma once
// What the machine shows of its parallel ports: the kernel's parport entries
// in procfs and the PCI devices in sysfs, parallel controllers among them.
// Read afresh at each call through the port system, below roots that tests
// point at a made-up tree.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/PortSystem.h"

namespace platform {

struct PortRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string dev = "/dev";
};

struct IoRange {
  uint32_t first;
  uint32_t last;
  bool Contains(uint32_t address) const { return address >= first && address <= last; }
  bool operator==(const IoRange&) const = default;
};

// A PCI function whose class is parallel controller (0x0701xx).
struct PciParallel {
  std::string slot;         // "0000:03:00.0"
  uint32_t interface;       // the class's low byte: 0 SPP, 1 bidirectional, 2 ECP, 3 IEEE 1284
  std::vector<IoRange> io;  // its I/O ranges, in the order of its registers
  // Its first I/O range begins at address and holds data, status and control.
  bool HasPortAt(uint32_t address) const;
  bool MayHaveEcr() const { return interface >= 2 && interface != 0xFE; }
};

struct KernelPort {
  int number = 0;                  // the N of parportN
  uint32_t base = 0;               // the data register
  uint32_t baseHi = 0;             // the extended registers; 0: none
  std::vector<std::string> modes;  // the kernel's words: PCSPP, TRISTATE, EPP, ECP, COMPAT, DMA
  std::string pciSlot;             // the PCI function that holds base; empty: ISA or LPC

  std::string Name() const { return "parport" + std::to_string(number); }
  // The kernel found an extended control register, at baseHi + 2.
  bool HasEcr() const;
  // "PCI" or "ISA".
  std::string Bus() const { return pciSlot.empty() ? "ISA" : "PCI"; }
  // The modes as users know them: "SPP/PS2/EPP/ECP".
  std::string ModeText() const;
};

struct MachinePorts {
  std::vector<KernelPort> kernel;  // by number
  std::vector<PciParallel> pci;    // by slot

  const KernelPort* AtAddress(uint32_t address) const;
  const KernelPort* Numbered(int number) const;
  // The parallel controller with a port at address, or null.
  const PciParallel* PciPortAt(uint32_t address) const;
  // Whether the machine shows a parallel port at address: one of the
  // kernel's, or one of a PCI parallel controller.
  bool IsParallelPort(uint32_t address) const;
};

class PortInventory {
 public:
  PortInventory(IPortSystem& system, PortRoots roots);
  MachinePorts Read() const;

  const PortRoots& Roots() const { return roots_; }
  std::string DevicePath(const KernelPort& port) const;
  // "/dev/parport2 (0xD010, PCI, SPP/PS2)"
  std::string Describe(const KernelPort& port) const;
  // Every kernel port described, ", "-separated; "keiner" when there is none.
  std::string DescribeAll(const MachinePorts& ports) const;

 private:
  IPortSystem& system_;
  PortRoots roots_;
};

// "0xD010"
std::string HexAddress(uint32_t address);

}  // namespace platform
