// The real program on a parallel port whose procfs entry and device node lie
// in a temporary folder; the device's requests are answered here. It starts
// at once on a port the kernel picks, says "running" on standard output after
// ten frames and, once it has ended, how the port was left:
// "last <byte> writes <count> released <0|1>". Once started it says
// "port <n>", the port its clients connect to.
// With TIVALO_FAIL_PORT_WRITES=1 every data write fails as on a vanished device.
// With TIVALO_FRAMES=<file> every data write is recorded, and written to that
// file at the end as "<ns> <byte> <width1> <width2> … <width8>" lines: the
// time on CLOCK_MONOTONIC, and the widths in ms that the frame of the write
// waits for (beyond the channels it pulses, 0).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// After sys/ioctl.h, whose macros they use.
#include <linux/parport.h>
#include <linux/ppdev.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/Program.h"
#include "app/window/Unit1.h"
#include "platform/Application.h"
#include "platform/PortSystem.h"
#include "platform/PortWriters.h"
#include "platform/ServerSocket.h"
#include "platform/ServiceManager.h"
#include "recording/Start.h"

namespace {

class FakeDevice : public platform::IPortSystem {
 public:
  explicit FakeDevice(bool failWrites, bool record) : failWrites_(failWrites) {
    // Room for ten minutes of two-pulse frames (over four of eight servos'),
    // taken now: a write never allocates.
    if (record) recorded.resize(4 * 40 * 600);
  }

  std::optional<std::string> ReadTextFile(const std::string& path) override {
    return files_.ReadTextFile(path);
  }
  std::vector<std::string> ListDirectory(const std::string& path) override {
    return files_.ListDirectory(path);
  }
  int Open(const std::string& path, int flags, int& fd) override {
    return files_.Open(path, flags, fd);
  }
  int Ioctl(int, unsigned long request, void* arg) noexcept override {
    switch (request) {
      case PPCLAIM:
        claimed = true;
        return 0;
      case PPRELEASE:
        claimed = false;
        return 0;
      case PPGETMODE:
        *static_cast<int*>(arg) = IEEE1284_MODE_COMPAT;
        return 0;
      case PPDATADIR:
        return 0;
      case PPWDATA:
        last = *static_cast<unsigned char*>(arg);
        if (static_cast<size_t>(writes) < recorded.size()) {
          timespec ts{};
          clock_gettime(CLOCK_MONOTONIC, &ts);
          const ChannelValues* pulsed = FrameThread::Pulsing();
          const ChannelValues widths = pulsed ? *pulsed : ChannelValues{};
          recorded[static_cast<size_t>(writes)] = {int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec,
                                                   last, widths};
        }
        if (++writes == 40) {
          static const char kRunning[] = "running\n";
          [[maybe_unused]] const ssize_t n = ::write(1, kRunning, sizeof kRunning - 1);
        }
        return failWrites_ ? ENODEV : 0;
      default:
        return ENOTTY;
    }
  }
  void Close(int fd) noexcept override { files_.Close(fd); }
  int Ioperm(unsigned long, unsigned long, bool) noexcept override { return EPERM; }
  int Iopl(int) noexcept override { return EPERM; }
  void Outb(uint8_t, uint16_t) noexcept override {}
  uint8_t Inb(uint16_t) noexcept override { return 0xFF; }

  bool claimed = false;
  int last = -1;
  long writes = 0;
  struct Write {
    int64_t ns;
    int data;
    ChannelValues widths;
  };
  std::vector<Write> recorded;

 private:
  bool failWrites_;
  platform::LinuxPortSystem files_;
};

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir folder;
  if (!folder.isValid()) return 1;
  const std::string root = folder.path().toStdString();
  const platform::PortRoots roots{root + "/proc", root + "/sys", root + "/dev"};
  const std::string proc = roots.proc + "/sys/dev/parport", dev = roots.dev;
  std::filesystem::create_directories(proc + "/parport0");
  std::filesystem::create_directories(dev);
  std::ofstream(proc + "/parport0/base-addr") << "888\t1912\n";
  std::ofstream(dev + "/parport0") << "";

  const char* fail = std::getenv("TIVALO_FAIL_PORT_WRITES");
  const char* framesFile = std::getenv("TIVALO_FRAMES");
  FakeDevice device(fail && std::string_view(fail) == "1", framesFile != nullptr);
  platform::X86Processor processor;
  platform::LinuxKernel kernel;
  // Told of readiness, status and the watchdog where $NOTIFY_SOCKET is set.
  const auto service = platform::MakeSystemdServiceManager();
  const int code = RunProgram(
      argc, argv, processor, kernel,
      [&](auto reportFailure) {
        // As the Start button on the window's first turn of the loop, but on a
        // port the kernel picks instead of 23.
        QTimer::singleShot(0, qApp, [] {
          if (!Form1) return;
          recording::StartOnAnyPort(Form1->engine(), [](const EngineState& state) {
            std::printf("port %u\n", static_cast<unsigned>(state.tcpPort));
            std::fflush(stdout);
          });
        });
        return std::make_unique<platform::PortWriterFactory>(device, roots,
                                                             [] { return int64_t{0}; },
                                                             reportFailure);
      },
      nullptr, service.get());
  if (framesFile) {
    if (std::FILE* out = std::fopen(framesFile, "w")) {
      const size_t n = std::min(static_cast<size_t>(device.writes), device.recorded.size());
      for (size_t i = 0; i < n; ++i) {
        const FakeDevice::Write& w = device.recorded[i];
        std::fprintf(out, "%" PRId64 " %d", w.ns, w.data);
        for (const double width : w.widths) std::fprintf(out, " %.6f", width);
        std::fputc('\n', out);
      }
      std::fclose(out);
    }
  }
  std::printf("last %d writes %ld released %d\n", device.last, device.writes,
              device.claimed ? 0 : 1);
  return code;
}
