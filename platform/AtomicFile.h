#pragma once
// Small files written whole or not at all, and read whole. A full or
// read-only disk is a normal outcome here, not an exception: each step
// reports its errno value and the call that gave it.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace platform {

// The step that failed; error 0: none did.
struct FileError {
  int error = 0;
  const char* call = "";
  std::string path;  // what the call was made on
  explicit operator bool() const noexcept { return error != 0; }
  // "write 'dir/widths.tmp': <system text> (28)", UTF-8.
  std::string Text() const;
};

// The calls underneath, each 0 or an errno value; partial reads and writes
// and EINTR are the caller's to handle.
class IFileSystem : public IFdCloser {
 public:
  virtual int Open(const std::string& path, int flags, mode_t mode, int& fd) noexcept = 0;
  virtual int Read(int fd, char* buffer, size_t size, size_t& done) noexcept = 0;
  virtual int Write(int fd, const char* data, size_t size, size_t& done) noexcept = 0;
  virtual int Fsync(int fd) noexcept = 0;
  // close(2), whose error matters after a write.
  virtual int CloseFd(int fd) noexcept = 0;
  virtual int Rename(const std::string& from, const std::string& to) noexcept = 0;
  virtual int Unlink(const std::string& path) noexcept = 0;
  virtual int MakeDirectory(const std::string& path, mode_t mode) noexcept = 0;
  void Close(int fd) noexcept final { CloseFd(fd); }
};

class LinuxFileSystem final : public IFileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode, int& fd) noexcept override;
  int Read(int fd, char* buffer, size_t size, size_t& done) noexcept override;
  int Write(int fd, const char* data, size_t size, size_t& done) noexcept override;
  int Fsync(int fd) noexcept override;
  int CloseFd(int fd) noexcept override;
  int Rename(const std::string& from, const std::string& to) noexcept override;
  int Unlink(const std::string& path) noexcept override;
  int MakeDirectory(const std::string& path, mode_t mode) noexcept override;
};

// The temporary file a write goes through first, beside the file itself.
std::string TemporaryPath(const std::string& path);

// Replaces the file at path with text: written to TemporaryPath, fsync,
// renamed over path, then fsync of the folder so that the rename survives a
// power cut. Until the rename the old file stays as it was; a failed step
// before it removes the temporary file, which on a full disk frees its
// space. A failure after it leaves the new file in place, possibly not yet
// on the disk.
FileError WriteFileAtomically(IFileSystem& fs, const std::string& path, std::string_view text);

// The folder and every missing one above it, as mkdir -p.
FileError MakeFolders(IFileSystem& fs, const std::string& folder, mode_t mode);

// The folder a path lies in: "." for a bare name.
std::string FolderOf(const std::string& path);

// The whole file into text. A file longer than limit bytes is EFBIG at
// "read", and text is then empty.
FileError ReadSmallFile(IFileSystem& fs, const std::string& path, size_t limit, std::string& text);

}  // namespace platform
