// Opens the parallel port at an address the way the program does at its
// start, prints where the output would go and lets the port go again: on a
// port that a finished program left claimed, the claim blocks.
// Usage: tivalo-vm-claim ADDRESS (e.g. 0x378)
#include <cstdio>
#include <cstdlib>

#include "platform/Ansi.h"
#include "platform/PortSystem.h"
#include "platform/PortWriters.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
    return 2;
  }
  const auto address = static_cast<int32_t>(std::strtol(argv[1], nullptr, 0));
  platform::LinuxPortSystem system;
  platform::PortWriterFactory factory(system, platform::PortRoots{}, {}, {});
  const platform::PortOutput output = factory.Open(address);
  std::printf("%s\n", platform::AnsiToUtf8(output.description).c_str());
  return 0;
}
