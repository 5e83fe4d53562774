#include "platform/SystemError.h"

#include <cstring>
#include <string>

#include "platform/Ansi.h"

namespace platform {

std::string SystemText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

const char* PlainSystemText(int error) noexcept {
  const char* text = strerrordesc_np(error);
  return text ? text : "unknown error";
}

ESystemError::ESystemError(int error, const char* call)
    : Exception(Utf8ToAnsi("Systemfehler: " + SystemText(error) + " (" + std::to_string(error) +
                           "), bei '" + call + "'")),
      error_(error) {}

}  // namespace platform
