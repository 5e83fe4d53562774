// The port writers against a temporary procfs/dev tree and a fake port system:
// no real device or I/O port is ever touched.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// After sys/ioctl.h, whose macros they use.
#include <linux/parport.h>
#include <linux/ppdev.h>

#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <set>

#include "gtest/gtest.h"
#include "platform/Ansi.h"
#include "platform/PortWriters.h"
#include "tests/support/Sanitizers.h"

#if !TIVALO_ADDRESS_SANITIZER
// Counts every allocation of the process, to show that writes make none.
namespace {
// Incremented by the replaced operators below for the whole process, so a test must take the
// difference of two readings around the code it measures.
std::atomic<long> gAllocations{0};
}
// A size of 0 is raised to 1, because malloc(0) may return null, which would look like a lack of
// memory. A replaced operator new must throw on failure and not return null. AddressSanitizer
// brings its own allocator, so the replacement is left out under it.
void* operator new(std::size_t size) {
  ++gAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Goes through the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
// Memory from malloc must go back through free, so the deletes are replaced together with the
// news.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
// The compiler may call the sized form when it knows the size; without it, the default one would
// be used.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
#endif

namespace {

using platform::PortWrite;

// One recorded device or port operation. Comparing whole lists of these checks the order and the
// absence of extra calls as well as the values.
struct Call {
  enum Kind { kClaim, kWrite, kRelease, kClose, kIoperm, kOutb } kind;
  long a = 0;  // fd, or the first port
  long b = 0;  // byte, or 1 for on
  bool operator==(const Call&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Call& c) {
  // Indexed by Kind, so the names must stay in the order of the enumerators.
  static const char* const kNames[] = {"claim", "write", "release", "close", "ioperm", "outb"};
  return os << kNames[c.kind] << "(" << c.a << ", " << c.b << ")";
}

// Reads files for real, from the temporary tree; fakes the device and the
// port. Records calls into reserved storage so that recording allocates nothing.
class FakePortSystem : public platform::IPortSystem {
 public:
  // Reserved once, far above what a test records; growing the vector later would count as an
  // allocation of the writer under test.
  FakePortSystem() { calls.reserve(4096); }

  std::optional<std::string> ReadTextFile(const std::string& path) override {
    return files_.ReadTextFile(path);
  }
  std::vector<std::string> ListDirectory(const std::string& path) override {
    return files_.ListDirectory(path);
  }
  // Returns 0 or an errno value. The attempt is recorded before anything can fail, a set error
  // comes before the check that the node exists, and fd is left alone on failure. The descriptors
  // are invented numbers and must not reach a real system call.
  int Open(const std::string& path, int flags, int& fd) override {
    opened.emplace_back(path, flags);
    if (const auto it = openError.find(path); it != openError.end()) return it->second;
    if (::access(path.c_str(), F_OK) != 0) return ENOENT;
    fd = nextFd_++;
    openFds.insert(fd);
    return 0;
  }
  // Returns errno values directly instead of setting errno. The data request passes a pointer to
  // one byte, which is copied out at once. An unexpected request gets ENOTTY, as from a real file
  // that does not know it.
  int Ioctl(int fd, unsigned long request, void* arg) noexcept override {
    switch (request) {
      case PPCLAIM:
        calls.push_back({Call::kClaim, fd});
        return claimError;
      case PPRELEASE:
        calls.push_back({Call::kRelease, fd});
        return 0;
      case PPWDATA:
        calls.push_back({Call::kWrite, fd, *static_cast<unsigned char*>(arg)});
        // With failWritesAfter at 3, attempts 1 to 3 succeed and the fourth is the first to fail;
        // the count goes on after that.
        return ++writeAttempts > failWritesAfter ? writeError : 0;
      default:
        return ENOTTY;
    }
  }
  // Removing the descriptor lets a test find a device that was left open.
  void Close(int fd) noexcept override {
    calls.push_back({Call::kClose, fd});
    openFds.erase(fd);
  }
  // Just one port may be requested, the data register. Turning access off succeeds even when
  // turning it on is refused.
  int Ioperm(unsigned long from, unsigned long count, bool enable) noexcept override {
    calls.push_back({Call::kIoperm, static_cast<long>(from), enable ? 1 : 0});
    EXPECT_EQ(count, 1u);
    return enable ? iopermError : 0;
  }
  void Outb(uint8_t value, uint16_t port) noexcept override {
    calls.push_back({Call::kOutb, port, value});
  }

  // What the fake does.
  std::map<std::string, int> openError;
  int claimError = 0;
  // Direct access is refused unless a test sets this to 0, so a port without a usable device ends
  // up simulated.
  int iopermError = EPERM;
  int writeError = 0;
  // More writes than a test makes, so by default none fails.
  int failWritesAfter = 1 << 30;
  // What it saw.
  std::vector<std::pair<std::string, int>> opened;
  std::set<int> openFds;
  std::vector<Call> calls;
  int writeAttempts = 0;

 private:
  platform::LinuxPortSystem files_;
  int nextFd_ = 40;
};

class PortWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    FreshTree();
  }

  // An empty procfs parport directory and an empty device directory.
  void FreshTree() {
    const std::string root = tmp_.path().toStdString();
    // Only the two subtrees are removed, so the temporary directory stays and a table test can
    // start afresh for each row.
    std::filesystem::remove_all(root + "/proc");
    std::filesystem::remove_all(root + "/dev");
    proc_ = root + "/proc/sys/dev/parport";
    dev_ = root + "/dev";
    std::filesystem::create_directories(proc_ + "/default");
    std::filesystem::create_directories(dev_);
    // A directory beside the ports that has no base-addr file, as in the kernel's own tree.
    Write(proc_ + "/default/timeslice", "200\n");
  }

  // Does not create directories; the caller has to have made them.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  // A port the kernel knows, with its /dev node unless told otherwise.
  void AddParport(int n, const std::string& baseAddr, bool withNode = true) {
    const std::string name = "parport" + std::to_string(n);
    std::filesystem::create_directories(proc_ + "/" + name);
    Write(proc_ + "/" + name + "/base-addr", baseAddr);
    // An empty plain file is enough as a node, since the fake just checks that it exists.
    if (withNode) Write(dev_ + "/" + name, "");
  }
  std::string Device(int n) const { return dev_ + "/parport" + std::to_string(n); }

  // The factory works on the fixture's members by reference, so what it opens must not outlive the
  // fixture. Each reading of the clock moves it on by 10, which gives writes distinct times
  // without real waiting.
  platform::PortWriterFactory Factory(std::size_t simulatedCapacity = 16) {
    return platform::PortWriterFactory(
        fake_, proc_, dev_, [this] { return clock_ += 10; },
        [this](std::string_view text) { failures_.emplace_back(text); }, simulatedCapacity);
  }

  QTemporaryDir tmp_;
  std::string proc_, dev_;
  FakePortSystem fake_;
  int64_t clock_ = 1000;
  std::vector<std::string> failures_;
};

TEST_F(PortWriterTest, OpensTheDeviceWhoseBaseAddressIsTheAddress) {
  // The whole number has to match, not its beginning, and the device with 888 comes last, so a
  // search that stops too early picks the wrong one.
  AddParport(0, "8880\t9000\n");  // begins with 888 but is another port
  AddParport(1, "632\t1656\n");
  AddParport(2, "956\t1980\n");
  AddParport(3, "888\t1912\n");
  const struct {
    int32_t address;
    int device;
  } cases[] = {{0x378, 3}, {0x3BC, 2}, {0x278, 1}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    fake_.opened.clear();
    fake_.calls.clear();
    auto factory = Factory();
    platform::PortOutput output = factory.Open(c.address);

    EXPECT_EQ(output.description, platform::Utf8ToAnsi("Ausgabe: " + Device(c.device)));
    ASSERT_EQ(fake_.opened.size(), 1u);
    EXPECT_EQ(fake_.opened[0].first, Device(c.device));
    EXPECT_EQ(fake_.opened[0].second, O_RDWR | O_CLOEXEC);
    ASSERT_EQ(fake_.openFds.size(), 1u);
    const int fd = *fake_.openFds.begin();
    // Opening claims the port and does nothing else; no byte is written before the program asks
    // for one.
    EXPECT_EQ(fake_.calls, (std::vector<Call>{{Call::kClaim, fd}}));

    output.writer.reset();
    EXPECT_TRUE(fake_.openFds.empty());
  }
}

TEST_F(PortWriterTest, DeviceGetsOneDataWritePerByteAndIsReleasedAtTheEnd) {
  AddParport(0, "888\t1912\n");
  auto factory = Factory();
  platform::PortOutput output = factory.Open(0x378);
  const int fd = *fake_.openFds.begin();

  // Just the low byte reaches the port: 260 is 0x104 and gives 0x04, -1 gives 0xFF and 256 gives
  // 0x00.
  for (const int32_t data : {5, 260, -1, 256}) output.writer->Out32(0x378, data);
  // Destroying the writer ends the output. The release must come before the close, since it needs
  // the open descriptor.
  output.writer.reset();

  EXPECT_EQ(fake_.calls, (std::vector<Call>{{Call::kClaim, fd},
                                            {Call::kWrite, fd, 0x05},
                                            {Call::kWrite, fd, 0x04},
                                            {Call::kWrite, fd, 0xFF},
                                            {Call::kWrite, fd, 0x00},
                                            {Call::kRelease, fd},
                                            {Call::kClose, fd}}));
  EXPECT_TRUE(failures_.empty());
}

TEST_F(PortWriterTest, DirectAccessWritesTheLowByteAndGivesThePortBack) {
  // No parport was added, so with this permission the factory goes on to direct access.
  fake_.iopermError = 0;
  auto factory = Factory();
  platform::PortOutput output = factory.Open(0x378);
  ASSERT_EQ(output.description, platform::Utf8ToAnsi("Ausgabe: direkter Portzugriff 0x378"));

  output.writer->Out32(0x378, 0x105);
  output.writer->Out32(0x378, -2);
  // The permission for the port is given back when the writer goes, which the last ioperm call
  // with 0 shows.
  output.writer.reset();

  EXPECT_EQ(fake_.calls, (std::vector<Call>{{Call::kIoperm, 0x378, 1},
                                            {Call::kOutb, 0x378, 0x05},
                                            {Call::kOutb, 0x378, 0xFE},
                                            {Call::kIoperm, 0x378, 0}}));
}

TEST_F(PortWriterTest, FallsBackInOrderAndSaysWhy) {
  enum Kind { kDirect, kSimulated };
  const struct {
    const char* name;
    const char* baseAddr;  // of parport0; null for none
    bool withNode;
    int openError, claimError, iopermError;
    int32_t address;
    Kind kind;
    std::string description;  // "{dev}" stands for the device directory
  } cases[] = {
      {"device refused", "888\t1912\n", true, EACCES, 0, EPERM, 0x378, kSimulated,
       "Ausgabe: simuliert — keine Berechtigung für {dev}/parport0; "
       "kein Recht auf direkten Portzugriff"},
      {"device busy", "888\t1912\n", true, 0, EBUSY, EPERM, 0x378, kSimulated,
       "Ausgabe: simuliert — {dev}/parport0 ist belegt; kein Recht auf direkten Portzugriff"},
      {"node missing", "888\t1912\n", false, 0, 0, EPERM, 0x378, kSimulated,
       "Ausgabe: simuliert — {dev}/parport0 fehlt (ppdev nicht geladen); "
       "kein Recht auf direkten Portzugriff"},
      {"no such port", "956\t1980\n", true, 0, 0, EPERM, 0x378, kSimulated,
       "Ausgabe: simuliert — kein Parallelport mit Adresse 0x378; "
       "kein Recht auf direkten Portzugriff"},
      {"no parport at all", nullptr, false, 0, 0, EPERM, 0x3BC, kSimulated,
       "Ausgabe: simuliert — kein Parallelport mit Adresse 0x3BC; "
       "kein Recht auf direkten Portzugriff"},
      {"no such port, ioperm allowed", "956\t1980\n", true, 0, 0, 0, 0x378, kDirect,
       "Ausgabe: direkter Portzugriff 0x378"},
      {"device refused, ioperm allowed", "632\t1656\n", true, EACCES, 0, 0, 0x278, kDirect,
       "Ausgabe: direkter Portzugriff 0x278"},
      {"device busy, ioperm allowed", "956\t1980\n", true, 0, EBUSY, 0, 0x3BC, kDirect,
       "Ausgabe: direkter Portzugriff 0x3BC"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTree();
    // A new fake for each row drops the errors and records of the last one. It is assigned before
    // the factory is made, which then keeps a reference to it.
    fake_ = FakePortSystem();
    if (c.baseAddr) AddParport(0, c.baseAddr, c.withNode);
    if (c.openError) fake_.openError[Device(0)] = c.openError;
    fake_.claimError = c.claimError;
    fake_.iopermError = c.iopermError;

    auto factory = Factory();
    platform::PortOutput output = factory.Open(c.address);
    std::string expected = c.description;
    if (const size_t at = expected.find("{dev}"); at != std::string::npos) {
      expected.replace(at, 5, dev_);
    }
    // Descriptions are in the ANSI code page, while the texts here are UTF-8 with umlauts and a
    // dash, so they are converted first.
    EXPECT_EQ(output.description, platform::Utf8ToAnsi(expected));
    // Matters most for the busy rows, where the open succeeds and just the claim fails.
    EXPECT_TRUE(fake_.openFds.empty()) << "a device given up on stays open";
    ASSERT_TRUE(output.writer);

    fake_.calls.clear();
    output.writer->Out32(c.address, 7);
    auto* simulated = dynamic_cast<platform::SimulatedPort*>(output.writer.get());
    if (c.kind == kSimulated) {
      ASSERT_NE(simulated, nullptr);
      // The write took the last clock reading, so its time is the present value of clock_.
      EXPECT_EQ(simulated->Latest(), (std::vector<PortWrite>{{clock_, c.address, 7}}));
      EXPECT_TRUE(fake_.calls.empty());
    } else {
      EXPECT_EQ(simulated, nullptr);
      EXPECT_EQ(fake_.calls, (std::vector<Call>{{Call::kOutb, c.address, 7}}));
    }
  }
}

TEST_F(PortWriterTest, AFailingWriteIsToldOnceAndLaterWritesAreStillTried) {
  AddParport(0, "888\t1912\n");
  fake_.writeError = ENODEV;
  fake_.failWritesAfter = 3;
  auto factory = Factory();
  platform::PortOutput output = factory.Open(0x378);

  for (int i = 0; i < 100; ++i) output.writer->Out32(0x378, i);

  // All 100 writes reached the device although 97 of them failed, so the writer does not give up
  // after the first error.
  EXPECT_EQ(fake_.writeAttempts, 100);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_NE(failures_[0].find("Ausgabe auf " + Device(0) + " fehlgeschlagen"), std::string::npos)
      << failures_[0];
  EXPECT_NE(failures_[0].find("(" + std::to_string(ENODEV) + ")"), std::string::npos);

  // The next start opens a new writer, which tells its own first failure.
  output = factory.Open(0x378);
  // The attempt count is already past the limit, so the new writer's first write fails and is
  // told.
  output.writer->Out32(0x378, 1);
  EXPECT_EQ(failures_.size(), 2u);
}

TEST_F(PortWriterTest, BytesForAnotherPortAreDroppedAndToldOnce) {
  AddParport(0, "888\t1912\n");
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "device");
    failures_.clear();
    fake_.iopermError = 0;
    auto factory = Factory();
    // parport0 serves 0x378 as a device even though direct access is allowed too; 0x3BC has no
    // device and goes through ioperm.
    platform::PortOutput output = direct ? factory.Open(0x3BC) : factory.Open(0x378);
    const int32_t other = direct ? 0x378 : 0x3BC;
    fake_.calls.clear();

    for (int i = 0; i < 3; ++i) output.writer->Out32(other, 4);

    // A writer is bound to the address it was opened for. A byte for another address must not end
    // up on the port it does own.
    EXPECT_TRUE(fake_.calls.empty());
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(
        failures_[0].rfind(direct ? "Ausgabe an 0x378 verworfen" : "Ausgabe an 0x3BC verworfen", 0),
        0u)
        << failures_[0];
  }
}

TEST(SimulatedPort, KeepsTheLatestWritesWithTheirCounterTimesOldestFirst) {
  int64_t counter = 0;
  // Room for four writes, and a counter that moves by 7 per reading, so the write times are 7, 14
  // and so on.
  platform::SimulatedPort port([&] { return counter += 7; }, 4);
  EXPECT_TRUE(port.Latest().empty());

  port.Out32(0x378, 5);
  port.Out32(0x378, 4);
  EXPECT_EQ(port.Latest(), (std::vector<PortWrite>{{7, 0x378, 5}, {14, 0x378, 4}}));

  port.Out32(0x378, 6);
  port.Out32(0x278, 4);
  port.Out32(0x378, 261);
  port.Out32(0x378, -1);
  EXPECT_EQ(port.TotalWrites(), 6u);
  // Six writes into four places drop those at 7 and 14. The values are stored as bytes, 261 as 5
  // and -1 as 255, while the total above still counts the dropped ones.
  EXPECT_EQ(port.Latest(), (std::vector<PortWrite>{
                               {21, 0x378, 6}, {28, 0x278, 4}, {35, 0x378, 5}, {42, 0x378, 255}}));
}

#if !TIVALO_ADDRESS_SANITIZER
TEST_F(PortWriterTest, WritesAllocateNothingEvenWhenTheyFail) {
  AddParport(0, "888\t1912\n");
  fake_.writeError = EIO;
  fake_.failWritesAfter = 2;
  // A fixed buffer, because storing the text in a string, as the fixture's own callback does,
  // could allocate. The copy stops one byte short, so the terminating zero stays.
  char told[256] = {};
  int tellings = 0;
  platform::PortWriterFactory factory(
      fake_, proc_, dev_, [] { return int64_t{0}; },
      [&](std::string_view text) {
        ++tellings;
        text.copy(told, sizeof told - 1);
      });
  platform::PortOutput device = factory.Open(0x378);
  // Set after the device was opened and before the direct port, which needs it.
  fake_.iopermError = 0;
  platform::PortOutput direct = factory.Open(0x3BC);
  // Room for 8 with 40 writes to come, so replacing old entries is measured as well.
  platform::SimulatedPort simulated([] { return int64_t{0}; }, 8);

  const long before = gAllocations;
  for (int i = 0; i < 40; ++i) {
    device.writer->Out32(0x378, i);
    direct.writer->Out32(0x3BC, i);
    simulated.Out32(0x378, i);
  }
  // Taken before the checks, which may allocate themselves.
  const long made = gAllocations - before;

  EXPECT_EQ(made, 0);
  // The device fails from its third write on, 38 times in all, and tells of it once; that telling
  // lies inside the measured loop.
  EXPECT_EQ(tellings, 1);
  EXPECT_EQ(std::string_view(told).substr(0, 12), "Ausgabe auf ");
}
#endif

TEST(LinuxPortSystem, ReadsFilesAndReturnsErrnoValues) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const std::string dir = tmp.path().toStdString();
  std::ofstream(dir + "/base-addr") << "888\t1912\n";
  platform::LinuxPortSystem system;

  EXPECT_EQ(system.ReadTextFile(dir + "/base-addr"), "888\t1912\n");
  EXPECT_EQ(system.ReadTextFile(dir + "/missing"), std::nullopt);
  // Gives bare names without the directory's path and without the dot entries.
  EXPECT_EQ(system.ListDirectory(dir), std::vector<std::string>{"base-addr"});
  EXPECT_TRUE(system.ListDirectory(dir + "/missing").empty());

  int fd = -1;
  EXPECT_EQ(system.Open(dir + "/missing", O_RDWR | O_CLOEXEC, fd), ENOENT);
  ASSERT_EQ(system.Open(dir + "/base-addr", O_RDWR | O_CLOEXEC, fd), 0);
  // A plain file knows no parport requests.
  EXPECT_EQ(system.Ioctl(fd, PPCLAIM, nullptr), ENOTTY);
  system.Close(fd);
  // The descriptor is no longer valid, which shows that Close really closed it, and Ioctl passes
  // on that error as its return value.
  EXPECT_EQ(system.Ioctl(fd, PPCLAIM, nullptr), EBADF);
}

}  // namespace
