#pragma once
// The one place where errno becomes an exception.
#include <cerrno>

#include "platform/Exceptions.h"

namespace platform {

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
