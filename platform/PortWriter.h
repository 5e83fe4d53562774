#pragma once
// The byte writer for the parallel port's data register.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class IPortWriter {
 public:
  virtual ~IPortWriter() = default;
  // Writes the low eight bits of data to the I/O port at address.
  virtual void Out32(int32_t address, int32_t data) = 0;
};

struct PortOutput {
  std::unique_ptr<IPortWriter> writer;
  std::string description;  // Windows-1252, e.g. "Ausgabe: /dev/parport0"
  // Why no real port could be had, when the writer only simulates one
  // (Windows-1252); empty when the writes reach a port.
  std::string simulatedBecause;
};

// Chooses a writer for an address at each start.
class IPortWriterFactory {
 public:
  virtual ~IPortWriterFactory() = default;
  virtual PortOutput Open(int32_t address) = 0;
};

}  // namespace platform
