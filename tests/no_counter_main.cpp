// The real program on a processor without CPUID: it must end with 99 before
// anything is shown.
#include <stdexcept>

#include "app/Program.h"

namespace {

struct NoCpuidProcessor : platform::IProcessor {
  uint64_t flags = 0x202;
  uint64_t ReadFlags() override { return flags; }
  void WriteFlags(uint64_t f) override { flags = f & ~(uint64_t{1} << 21); }
  platform::CpuidResult Cpuid(uint32_t) override { throw std::logic_error("CPUID executed"); }
  uint64_t Rdtsc() override { throw std::logic_error("RDTSC executed"); }
  uint64_t RdtscFenced() override { throw std::logic_error("RDTSC executed"); }
};

}  // namespace

int main(int argc, char** argv) {
  NoCpuidProcessor processor;
  platform::LinuxKernel kernel;
  return RunProgram(argc, argv, processor, kernel,
                    [](auto) -> std::unique_ptr<platform::IPortWriterFactory> {
                      throw std::logic_error("window created");
                    });
}
