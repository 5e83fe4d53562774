/*
 * Passes the port system's calls on to Linux. Opening, ioctl and permission calls hand errno back
 * as a value through Result, while the two readers turn a failure into no text or an empty list.
 */
#include "platform/PortSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/UniqueFd.h"

namespace platform {
namespace {

// The one place where errno is read for the port writers.
int Result(int returned) noexcept {
  // Must run directly after the call, before anything else can change errno. Results other than -1
  // count as success.
  return returned == -1 ? errno : 0;
}

}  // namespace

std::optional<std::string> LinuxPortSystem::ReadTextFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    // Only end of file completes the text; a short read just continues the loop.
    if (n == 0) return text;
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      // An error midway discards what was read, so callers never parse half a file.
      return std::nullopt;
    }
  }
}

std::vector<std::string> LinuxPortSystem::ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  // unique_ptr does not call closedir for a null directory.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

int LinuxPortSystem::Open(const std::string& path, int flags, int& fd) {
  fd = ::open(path.c_str(), flags);
  return Result(fd);
}

int LinuxPortSystem::Ioctl(int fd, unsigned long request, void* arg) noexcept {
  return Result(::ioctl(fd, request, arg));
}

void LinuxPortSystem::Close(int fd) noexcept {
  ::close(fd);
}

int LinuxPortSystem::Ioperm(unsigned long from, unsigned long count, bool enable) noexcept {
  return Result(::ioperm(from, count, enable ? 1 : 0));
}

int LinuxPortSystem::Iopl(int level) noexcept {
  return Result(::iopl(level));
}

// glibc's outb takes the value first and the port second.
void LinuxPortSystem::Outb(uint8_t value, uint16_t port) noexcept {
  ::outb(value, port);
}

uint8_t LinuxPortSystem::Inb(uint16_t port) noexcept {
  return ::inb(port);
}

}  // namespace platform
