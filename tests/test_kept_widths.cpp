// Small files written whole or not at all, and read whole: what the widths
// kept for the next run are written with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/SystemError.h"

namespace {

using platform::FileError;

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// The real calls, in a temporary folder, recorded. One call can be made to
// fail, and a power cut can end every call from one on.
class FakeFileSystem : public platform::IFileSystem {
 public:
  struct Call {
    std::string name, path;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  // The nth call of this name fails with error and does nothing.
  std::string failCall;
  int failNth = 1;
  int failError = 0;
  // From the first call of this name on, nothing reaches the disk.
  std::string cutAt;
  size_t mostPerWrite = SIZE_MAX;
  size_t mostPerRead = SIZE_MAX;
  int interruptedWrites = 0;

  int Open(const std::string& path, int flags, mode_t mode, int& fd) noexcept override {
    if (const int error = Step("open", path)) return error;
    const int error = real_.Open(path, flags, mode, fd);
    if (error == 0) paths_[fd] = path;
    return error;
  }
  int Read(int fd, char* buffer, size_t size, size_t& done) noexcept override {
    if (const int error = Step("read", paths_[fd])) return error;
    return real_.Read(fd, buffer, std::min(size, mostPerRead), done);
  }
  int Write(int fd, const char* data, size_t size, size_t& done) noexcept override {
    if (const int error = Step("write", paths_[fd])) return error;
    if (interruptedWrites > 0) {
      --interruptedWrites;
      return EINTR;
    }
    return real_.Write(fd, data, std::min(size, mostPerWrite), done);
  }
  int Fsync(int fd) noexcept override {
    if (const int error = Step("fsync", paths_[fd])) return error;
    return real_.Fsync(fd);
  }
  int CloseFd(int fd) noexcept override {
    // The descriptor goes whatever close says, also when the power does.
    const int error = Step("close", paths_[fd]);
    real_.CloseFd(fd);
    return error;
  }
  int Rename(const std::string& from, const std::string& to) noexcept override {
    if (const int error = Step("rename", to)) return error;
    return real_.Rename(from, to);
  }
  int Unlink(const std::string& path) noexcept override {
    if (const int error = Step("unlink", path)) return error;
    return real_.Unlink(path);
  }
  int MakeDirectory(const std::string& path, mode_t mode) noexcept override {
    if (const int error = Step("mkdir", path)) return error;
    return real_.MakeDirectory(path, mode);
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Call& call : calls) names.push_back(call.name);
    return names;
  }

 private:
  int Step(const std::string& name, const std::string& path) {
    calls.push_back({name, path});
    if (name == cutAt) off_ = true;
    if (off_) return EIO;
    if (name == failCall && ++failSeen_ == failNth) return failError;
    return 0;
  }

  platform::LinuxFileSystem real_;
  std::map<int, std::string> paths_;
  bool off_ = false;
  int failSeen_ = 0;
};

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  std::string In(const std::string& name) const { return dir_.path().toStdString() + "/" + name; }

  QTemporaryDir dir_;
  FakeFileSystem fs_;
};

TEST_F(AtomicFile, TheFileIsSyncedBeforeTheRenameAndTheFolderAfterIt) {
  const std::string path = In("widths");
  const std::string temporary = platform::TemporaryPath(path);
  Put(path, "old\n");
  EXPECT_FALSE(platform::WriteFileAtomically(fs_, path, "new\n"));
  const std::vector<FakeFileSystem::Call> expected = {{"open", temporary},
                                                      {"write", temporary},
                                                      {"fsync", temporary},
                                                      {"close", temporary},
                                                      {"rename", path},
                                                      {"open", dir_.path().toStdString()},
                                                      {"fsync", dir_.path().toStdString()},
                                                      {"close", dir_.path().toStdString()}};
  EXPECT_EQ(fs_.calls, expected);
  EXPECT_EQ(Contents(path), "new\n");
  EXPECT_FALSE(Exists(temporary));
}

TEST_F(AtomicFile, AFailedStepIsReturnedWithItsCallAndTheOldFileStaysUntilTheRename) {
  enum Where { kTemporary, kFolder, kFile };
  struct Row {
    const char* call;
    int nth;
    int error;
    Where where;
    bool replaced;
  };
  const Row rows[] = {
      {"open", 1, ENOSPC, kTemporary, false},  {"open", 1, EROFS, kTemporary, false},
      {"open", 1, EACCES, kTemporary, false},  {"write", 1, ENOSPC, kTemporary, false},
      {"write", 1, EDQUOT, kTemporary, false}, {"fsync", 1, EIO, kTemporary, false},
      {"close", 1, EIO, kTemporary, false},    {"rename", 1, EACCES, kFile, false},
      {"open", 2, EACCES, kFolder, true},      {"fsync", 2, EIO, kFolder, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.call) + " #" + std::to_string(row.nth) + ": " +
                 std::strerror(row.error));
    FakeFileSystem fs;
    fs.failCall = row.call;
    fs.failNth = row.nth;
    fs.failError = row.error;
    const std::string path = In("widths");
    Put(path, "old\n");
    const FileError failed = platform::WriteFileAtomically(fs, path, "new\n");
    EXPECT_EQ(failed.error, row.error);
    EXPECT_STREQ(failed.call, row.call);
    const std::string where[] = {platform::TemporaryPath(path), dir_.path().toStdString(), path};
    EXPECT_EQ(failed.path, where[row.where]);
    EXPECT_EQ(Contents(path), row.replaced ? "new\n" : "old\n");
    // Also on a full disk: what the temporary file took is given back.
    EXPECT_FALSE(Exists(platform::TemporaryPath(path)));
    EXPECT_EQ(failed.Text(), std::string(row.call) + " '" + where[row.where] +
                                 "': " + platform::SystemText(row.error) + " (" +
                                 std::to_string(row.error) + ")");
  }
}

TEST_F(AtomicFile, ShortAndInterruptedWritesAreCarriedOnToTheEnd) {
  fs_.mostPerWrite = 3;
  fs_.interruptedWrites = 2;
  const std::string text = "tivalo-server Pulsbreiten\nKanal 1: 1.5 ms\n";
  EXPECT_FALSE(platform::WriteFileAtomically(fs_, In("widths"), text));
  EXPECT_EQ(Contents(In("widths")), text);
}

TEST_F(AtomicFile, ATemporaryFileLeftByACrashIsTakenOver) {
  const std::string path = In("widths");
  Put(platform::TemporaryPath(path), "half a file from before the crash, longer than the new");
  EXPECT_FALSE(platform::WriteFileAtomically(fs_, path, "new\n"));
  EXPECT_EQ(Contents(path), "new\n");
}

TEST(AtomicFilePaths, TheTemporaryFileIsInTheSameFolderSoThatTheRenameIsAtomic) {
  struct Row {
    const char* path;
    const char* folder;
  };
  const Row rows[] = {{"widths", "."},
                      {"/widths", "/"},
                      {"state/widths", "state"},
                      {"/var/lib/tivalo-server/widths", "/var/lib/tivalo-server"},
                      {"./a/b.c", "./a"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(platform::FolderOf(row.path), row.folder);
    EXPECT_EQ(platform::FolderOf(platform::TemporaryPath(row.path)), row.folder);
    EXPECT_NE(platform::TemporaryPath(row.path), row.path);
  }
}

TEST_F(AtomicFile, ASmallFileIsReadWholeUpToItsLimit) {
  Put(In("three"), "abc");
  Put(In("four"), "abcd");
  Put(In("empty"), "");
  ASSERT_TRUE(std::filesystem::create_directory(In("folder")));
  struct Row {
    const char* name;
    int error;
    const char* call;
    const char* text;
  };
  const Row rows[] = {
      {"three", 0, "", "abc"},         {"empty", 0, "", ""},           {"four", EFBIG, "read", ""},
      {"missing", ENOENT, "open", ""}, {"folder", EISDIR, "read", ""},
  };
  fs_.mostPerRead = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = "left from before";
    const FileError failed = platform::ReadSmallFile(fs_, In(row.name), 3, text);
    EXPECT_EQ(failed.error, row.error);
    EXPECT_STREQ(failed.call, row.call);
    EXPECT_EQ(text, row.text);
  }
}

TEST_F(AtomicFile, FoldersAreMadeAsMkdirPMakesThem) {
  const std::string nested = In("a/b/c");
  EXPECT_FALSE(platform::MakeFolders(fs_, nested, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(platform::MakeFolders(fs_, nested, 0700)) << "made already";

  Put(In("file"), "");
  const FileError failed = platform::MakeFolders(fs_, In("file/sub"), 0700);
  EXPECT_EQ(failed.error, ENOTDIR);
  EXPECT_STREQ(failed.call, "mkdir");
  EXPECT_EQ(failed.path, In("file/sub"));
}

}  // namespace
