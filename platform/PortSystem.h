#pragma once
// The system calls under the port writers: the parport entries in procfs and
// sysfs, the ppdev device and direct port I/O. Failures come back as errno values rather
// than exceptions: a write inside a pulse frame must not throw and allocates
// at most once per writer, when its first failure is handed on to be shown;
// a refused device or port is a reason to fall back, not an error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

class IPortSystem : public IFdCloser {
 public:
  // The file's whole text; nothing when it cannot be read.
  virtual std::optional<std::string> ReadTextFile(const std::string& path) = 0;
  // The names in a directory, without "." and ".."; empty when it cannot be read.
  virtual std::vector<std::string> ListDirectory(const std::string& path) = 0;
  // 0 and the new descriptor in fd, or an errno value.
  virtual int Open(const std::string& path, int flags, int& fd) = 0;
  // 0 or an errno value.
  virtual int Ioctl(int fd, unsigned long request, void* arg) noexcept = 0;
  // 0 or an errno value. The permission belongs to the calling thread and
  // reaches no port above 0x3FF.
  virtual int Ioperm(unsigned long from, unsigned long count, bool enable) noexcept = 0;
  // 0 or an errno value. Level 3 opens every I/O port to the calling thread,
  // level 0 closes them again.
  virtual int Iopl(int level) noexcept = 0;
  // Only for a port the calling thread holds through Ioperm or Iopl.
  virtual void Outb(uint8_t value, uint16_t port) noexcept = 0;
  virtual uint8_t Inb(uint16_t port) noexcept = 0;
};

class LinuxPortSystem final : public IPortSystem {
 public:
  std::optional<std::string> ReadTextFile(const std::string& path) override;
  std::vector<std::string> ListDirectory(const std::string& path) override;
  int Open(const std::string& path, int flags, int& fd) override;
  int Ioctl(int fd, unsigned long request, void* arg) noexcept override;
  void Close(int fd) noexcept override;
  int Ioperm(unsigned long from, unsigned long count, bool enable) noexcept override;
  int Iopl(int level) noexcept override;
  void Outb(uint8_t value, uint16_t port) noexcept override;
  uint8_t Inb(uint16_t port) noexcept override;
};

}  // namespace platform
