// The real program with its control page, for the browser tests: frames go
// to a port that only measures them. It starts at once on TCP and HTTP ports
// the kernel picks (pass --http 127.0.0.1:0), says "ports <tcp> <http>" on
// standard output, and then, at most ten times a second, the last frame:
// "frame <width 1 in µs> <width 2 in µs> <pulse byte 1> <pulse byte 2>
// <frames so far>". It takes every four writes for a frame, as the two-pulse
// frame writes them: with --servos those lines mean nothing, and the
// engine's own count ("frames" in the page's state) is the one to read.
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/Program.h"
#include "app/window/Unit1.h"
#include "platform/Application.h"
#include "platform/Kernel.h"
#include "platform/Processor.h"
#include "recording/Start.h"

namespace {

int64_t Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void Say(const char* text, int length) {
  [[maybe_unused]] const ssize_t n = ::write(1, text, static_cast<size_t>(length));
}

// Each frame is four writes; the fourth says how long the pulses were.
class MeasuringWriter : public platform::IPortWriter {
 public:
  void Out32(int32_t, int32_t data) override {
    times_[count_ % 4] = Now();
    bytes_[count_ % 4] = data & 0xFF;
    if (++count_ % 4 != 0 || times_[3] - lastSaid_ < 100'000'000) return;
    lastSaid_ = times_[3];
    char line[96];
    const int n = std::snprintf(line, sizeof line, "frame %lld %lld %d %d %llu\n",
                                static_cast<long long>((times_[1] - times_[0]) / 1000),
                                static_cast<long long>((times_[3] - times_[2]) / 1000), bytes_[0],
                                bytes_[2], static_cast<unsigned long long>(count_ / 4));
    Say(line, n);
  }

 private:
  uint64_t count_ = 0;
  int64_t times_[4] = {};
  int bytes_[4] = {};
  int64_t lastSaid_ = 0;
};

struct MeasuringPorts : platform::IPortWriterFactory {
  platform::PortOutput Open(int32_t) override {
    return {std::make_unique<MeasuringWriter>(), "Ausgabe: Messport des Browsertests", {}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  platform::X86Processor processor;
  platform::LinuxKernel kernel;
  return RunProgram(argc, argv, processor, kernel, [](auto) {
    QTimer::singleShot(0, qApp, [] {
      if (!Form1) return;
      recording::StartOnAnyPort(Form1->engine(), [](const EngineState& state) {
        // "Web: http://127.0.0.1:PORT/"
        const std::string::size_type colon = state.web.rfind(':');
        const int web = colon == std::string::npos ? 0 : std::atoi(state.web.c_str() + colon + 1);
        char line[64];
        const int n = std::snprintf(line, sizeof line, "ports %d %d\n", state.tcpPort, web);
        Say(line, n);
      });
    });
    return std::make_unique<MeasuringPorts>();
  });
}
