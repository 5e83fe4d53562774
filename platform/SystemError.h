#pragma once
// The one place where errno becomes text: the exception for a failed call and
// the system's words that other messages quote.
#include <cerrno>
#include <string>

#include "platform/Exceptions.h"

namespace platform {

// The system's text for an errno in the user's language (UTF-8).
std::string SystemText(int error);
// The untranslated text, or "unknown error": no locale lookup, no allocation,
// for use inside a pulse frame.
const char* PlainSystemText(int error) noexcept;

// "Systemfehler: <system text> (<errno>), bei '<call>'"
class ESystemError : public Exception {
 public:
  ESystemError(int error, const char* call);
  int Error() const noexcept { return error_; }

 private:
  int error_;
};

// The result of a system call that reports failure as -1 with errno.
template <class T>
T CheckCall(T result, const char* call) {
  if (result == static_cast<T>(-1)) throw ESystemError(errno, call);
  return result;
}

}  // namespace platform
