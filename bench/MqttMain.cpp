// The fleet benchmark: eight programs (by default) on one broker, each with a
// recording port, and a controller that sends every message to all of them;
// prints the message-to-frame latency as a Markdown row. With --check it
// asserts only that every program pulsed every message, in order (a test
// that a loaded machine cannot fail), and ends with 77 when there is no
// broker to start.
// Started with TIVALO_FLEET_RIG=<file> it is one of the programs: the real
// program on a recording port, started at once on a port the kernel picks,
// writing "<ns> <byte> <width1> <width2>" per port write to <file> as it ends.
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/Program.h"
#include "app/window/Unit1.h"
#include "bench/MqttFleet.h"
#include "platform/Application.h"
#include "platform/Kernel.h"
#include "platform/Processor.h"
#include "recording/Ports.h"
#include "recording/Start.h"

namespace {

const char kUsage[] =
    "Usage: tivalo-bench-mqtt [--programs N] [--messages N] [--interval MS] [--check]\n";

struct Forward : platform::IPortWriterFactory {
  explicit Forward(recording::Ports& ports) : ports_(ports) {}
  platform::PortOutput Open(int32_t address) override { return ports_.Open(address); }

 private:
  recording::Ports& ports_;
};

int RunRig(int argc, char** argv, const char* framesPath) {
  platform::X86Processor processor;
  platform::LinuxKernel kernel;
  // Ten minutes of frames.
  recording::Ports ports(4 * 40 * 600);
  ports.description = "Ausgabe: Aufzeichnung der Flotte";
  const int code = RunProgram(argc, argv, processor, kernel, [&](auto) {
    QTimer::singleShot(0, qApp, [] {
      if (Form1) recording::StartOnAnyPort(Form1->engine());
    });
    return std::make_unique<Forward>(ports);
  });
  if (std::FILE* out = std::fopen(framesPath, "w")) {
    for (const recording::Write& w : ports.writes) {
      std::fprintf(out, "%" PRId64 " %d %.6f %.6f\n", w.time, static_cast<int>(w.value), w.width1Ms,
                   w.width2Ms);
    }
    std::fclose(out);
  }
  return code;
}

bool Count(const char* text, int low, int high, int& value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* frames = std::getenv("TIVALO_FLEET_RIG")) return RunRig(argc, argv, frames);

  bench::FleetOptions o;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--check") {
      check = true;
    } else if (a == "--programs" && value && Count(argv[++i], 1, 32, o.programs)) {
    } else if (a == "--messages" && value && Count(argv[++i], 1, 900, o.messages)) {
    } else if (a == "--interval" && value && Count(argv[++i], 10, 10000, o.intervalMs)) {
    } else {
      std::fputs(kUsage, a == "--help" ? stdout : stderr);
      return a == "--help" ? 0 : 2;
    }
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  o.program.assign(self, static_cast<std::size_t>(n));

  const bench::FleetResult r = bench::RunFleet(o);
  if (!r.skipped.empty()) {
    std::printf("skipped: %s\n", r.skipped.c_str());
    return 77;
  }
  if (!r.failure.empty()) {
    std::printf("failed: %s\n", r.failure.c_str());
    return 1;
  }
  std::printf("%s\n", bench::FleetRow(r).c_str());
  const int all = r.programs * r.messages;
  if (check && (r.taken != all || r.inOrder != all)) {
    std::printf("failed: %d of %d messages pulsed, %d in order\n", r.taken, all, r.inOrder);
    return 1;
  }
  return 0;
}
