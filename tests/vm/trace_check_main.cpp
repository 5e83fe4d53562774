// Checks QEMU's trace of the parallel ports for the runs of the virtual
// machine test.
// Usage: tivalo-vm-trace TRACE PORT RUN=BASE[,BASE...]...
//                                   RUN=BASE@W/W...[;BASE@W/W...][~SLACK]...
// e.g. tivalo-vm-trace trace.log 0x378 1=4,5 3=4 13=4@1.5/1.5~0.5
// A run with '@' drove servos: each set is the base and the widths in ms of
// servo 1, 2, ..., and SLACK how far (ms) the median widths may lie from them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "TraceCheck.h"

namespace {

// Returns the number of faults so that main can add them up over the runs; a result without faults
// adds 0.
int Report(const vmtrace::Result& result) {
  if (!result.summary.empty()) std::printf("%s\n", result.summary.c_str());
  for (const std::string& f : result.faults) std::printf("FAIL: %s\n", f.c_str());
  return static_cast<int>(result.faults.size());
}

// "13=4@1.5/1.5;0@1.1/2~0.5"
std::optional<vmtrace::ServoExpectation> ServoRun(const std::string& text) {
  vmtrace::ServoExpectation expected;
  std::string sets = text;
  const size_t tilde = sets.find('~');
  // The slack is cut off before the sets are split. Left in place, "1.1/2~0.5" would read as three
  // widths, because the loop below accepts any character as a separator.
  if (tilde != std::string::npos) {
    expected.widthSlackMs = std::strtod(sets.c_str() + tilde + 1, nullptr);
    sets.resize(tilde);
  }
  std::istringstream in(sets);
  char separator = 0;
  if (!(in >> expected.run >> separator) || separator != '=') return std::nullopt;
  std::string one;
  while (std::getline(in, one, ';')) {
    std::istringstream set(one);
    vmtrace::ServoSet s;
    if (!(set >> s.base >> separator) || separator != '@') return std::nullopt;
    for (double w; set >> w;) {
      s.widthsMs.push_back(w);
      set >> separator;
    }
    // One set without widths, such as "4@", rejects the whole argument.
    if (s.widthsMs.empty()) return std::nullopt;
    expected.sets.push_back(std::move(s));
  }
  if (expected.sets.empty()) return std::nullopt;
  return expected;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s TRACE PORT RUN=BASE[,BASE...]... "
                 "RUN=BASE@W/W...[;BASE@W/W...][~SLACK]...\n",
                 argv[0]);
    // Status 2 means unusable arguments or an unreadable log, as opposed to 1 for faults found.
    return 2;
  }
  std::ifstream log(argv[1]);
  if (!log) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  // Base 0 lets the prefix decide, so 0x378 and 888 name the same port.
  const auto port = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  try {
    // The log is parsed once, and each run is checked against the same list of writes.
    const auto writes = vmtrace::ParseTrace(log);
    std::printf("trace: %zu writes to parallel-port registers\n", writes.size());
    int faults = 0;
    for (int i = 3; i < argc; ++i) {
      if (std::strchr(argv[i], '@') != nullptr) {
        const auto servos = ServoRun(argv[i]);
        if (!servos) {
          std::fprintf(stderr, "cannot read the run %s\n", argv[i]);
          return 2;
        }
        faults += Report(vmtrace::CheckServoRun(writes, port, *servos));
        continue;
      }
      vmtrace::Expectation expected;
      std::istringstream run(argv[i]);
      char separator = 0;
      run >> expected.run >> separator;
      // "1=4,5" gives run 1 with bases 4 and 5; "3=" leaves the list empty and is refused below.
      for (int base; run >> base;) {
        expected.bases.push_back(base);
        run >> separator;
      }
      if (expected.bases.empty()) {
        std::fprintf(stderr, "cannot read the run %s\n", argv[i]);
        return 2;
      }
      faults += Report(vmtrace::CheckRun(writes, port, expected));
    }
    // The count isn't returned itself: an exit status keeps only its low 8 bits on Linux, so 256
    // faults would look like success.
    return faults == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("FAIL: trace: %s\n", e.what());
    return 1;
  }
}
