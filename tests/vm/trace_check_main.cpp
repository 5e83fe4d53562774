// Checks QEMU's trace of the parallel ports for the runs of the virtual
// machine test. Usage: tivalo-vm-trace TRACE PORT RUN=BASE[,BASE...]...
// e.g. tivalo-vm-trace trace.log 0x378 1=4,5 3=4
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "TraceCheck.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s TRACE PORT RUN=BASE[,BASE...]...\n", argv[0]);
    return 2;
  }
  std::ifstream log(argv[1]);
  if (!log) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  const auto port = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  try {
    const auto writes = vmtrace::ParseTrace(log);
    std::printf("trace: %zu writes to parallel-port registers\n", writes.size());
    int faults = 0;
    for (int i = 3; i < argc; ++i) {
      vmtrace::Expectation expected;
      std::istringstream run(argv[i]);
      char separator = 0;
      run >> expected.run >> separator;
      for (int base; run >> base;) {
        expected.bases.push_back(base);
        run >> separator;
      }
      if (expected.bases.empty()) {
        std::fprintf(stderr, "cannot read the run %s\n", argv[i]);
        return 2;
      }
      const vmtrace::Result result = vmtrace::CheckRun(writes, port, expected);
      if (!result.summary.empty()) std::printf("%s\n", result.summary.c_str());
      for (const std::string& f : result.faults) std::printf("FAIL: %s\n", f.c_str());
      faults += static_cast<int>(result.faults.size());
    }
    return faults == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("FAIL: trace: %s\n", e.what());
    return 1;
  }
}
