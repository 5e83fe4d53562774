#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SystemError.h"

namespace platform {
namespace {

// The one place where errno is read for these files.
int Result(long returned) noexcept {
  return returned == -1 ? errno : 0;
}

FileError WriteAndSync(IFileSystem& fs, const std::string& temporary, std::string_view text) {
  int raw = -1;
  // No O_EXCL: a temporary file that a crash left behind is taken over.
  // O_NOFOLLOW: a link put in its place is not written through.
  if (const int error =
          fs.Open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644, raw)) {
    return {error, "open", temporary};
  }
  UniqueFd fd(raw, &fs);
  while (!text.empty()) {
    size_t done = 0;
    const int error = fs.Write(fd.Get(), text.data(), text.size(), done);
    if (error == EINTR) continue;
    if (error) return {error, "write", temporary};
    // A write of nothing would never end the loop.
    if (done == 0) return {EIO, "write", temporary};
    text.remove_prefix(done);
  }
  if (const int error = fs.Fsync(fd.Get())) return {error, "fsync", temporary};
  // The descriptor is gone after an interrupted close as well.
  if (const int error = fs.CloseFd(fd.Release()); error && error != EINTR) {
    return {error, "close", temporary};
  }
  return {};
}

FileError SyncFolder(IFileSystem& fs, const std::string& folder) {
  int raw = -1;
  if (const int error = fs.Open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, raw)) {
    return {error, "open", folder};
  }
  UniqueFd fd(raw, &fs);
  if (const int error = fs.Fsync(fd.Get())) return {error, "fsync", folder};
  return {};
}

}  // namespace

std::string FileError::Text() const {
  return std::string(call) + " '" + path + "': " + SystemText(error) + " (" +
         std::to_string(error) + ")";
}

int LinuxFileSystem::Open(const std::string& path, int flags, mode_t mode, int& fd) noexcept {
  fd = ::open(path.c_str(), flags, mode);
  return Result(fd);
}

int LinuxFileSystem::Read(int fd, char* buffer, size_t size, size_t& done) noexcept {
  const ssize_t n = ::read(fd, buffer, size);
  done = n > 0 ? static_cast<size_t>(n) : 0;
  return Result(n);
}

int LinuxFileSystem::Write(int fd, const char* data, size_t size, size_t& done) noexcept {
  const ssize_t n = ::write(fd, data, size);
  done = n > 0 ? static_cast<size_t>(n) : 0;
  return Result(n);
}

int LinuxFileSystem::Fsync(int fd) noexcept {
  return Result(::fsync(fd));
}

int LinuxFileSystem::CloseFd(int fd) noexcept {
  return Result(::close(fd));
}

int LinuxFileSystem::Rename(const std::string& from, const std::string& to) noexcept {
  return Result(::rename(from.c_str(), to.c_str()));
}

int LinuxFileSystem::Unlink(const std::string& path) noexcept {
  return Result(::unlink(path.c_str()));
}

int LinuxFileSystem::MakeDirectory(const std::string& path, mode_t mode) noexcept {
  return Result(::mkdir(path.c_str(), mode));
}

std::string TemporaryPath(const std::string& path) {
  // Hidden, so that a listing of the folder shows the file alone.
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name) + "." + path.substr(name) + ".tmp";
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

FileError WriteFileAtomically(IFileSystem& fs, const std::string& path, std::string_view text) {
  const std::string temporary = TemporaryPath(path);
  FileError failed = WriteAndSync(fs, temporary, text);
  if (!failed) {
    if (const int error = fs.Rename(temporary, path)) failed = {error, "rename", path};
  }
  if (failed) {
    fs.Unlink(temporary);
    return failed;
  }
  return SyncFolder(fs, FolderOf(path));
}

FileError MakeFolders(IFileSystem& fs, const std::string& folder, mode_t mode) {
  // Every leading part that ends before a '/', then the whole.
  for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string part = folder.substr(0, end);
    const int error = fs.MakeDirectory(part, mode);
    if (error && error != EEXIST) return {error, "mkdir", part};
    if (end == std::string::npos) return {};
  }
}

FileError ReadSmallFile(IFileSystem& fs, const std::string& path, size_t limit, std::string& text) {
  text.clear();
  int raw = -1;
  // O_NONBLOCK: a FIFO named by mistake reads as empty instead of waiting
  // for a writer.
  if (const int error = fs.Open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0, raw)) {
    return {error, "open", path};
  }
  UniqueFd fd(raw, &fs);
  // One byte more than allowed tells a file at the limit from a longer one.
  std::string buffer(limit + 1, '\0');
  size_t have = 0;
  while (have < buffer.size()) {
    size_t done = 0;
    const int error = fs.Read(fd.Get(), buffer.data() + have, buffer.size() - have, done);
    if (error == EINTR) continue;
    if (error) return {error, "read", path};
    if (done == 0) break;
    have += done;
  }
  if (have > limit) return {EFBIG, "read", path};
  buffer.resize(have);
  text = std::move(buffer);
  return {};
}

}  // namespace platform
