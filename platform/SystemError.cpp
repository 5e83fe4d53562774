#include "platform/SystemError.h"

#include <cstring>
#include <string>

#include "platform/Ansi.h"

namespace platform {
namespace {

std::string Describe(int error, const char* call) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return Utf8ToAnsi(std::string("Systemfehler: ") + text + " (" + std::to_string(error) +
                    "), bei '" + call + "'");
}

}  // namespace

ESystemError::ESystemError(int error, const char* call)
    : Exception(Describe(error, call)), error_(error) {}

}  // namespace platform
