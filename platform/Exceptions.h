#pragma once
// Failures are exceptions that carry a message text in Windows-1252 bytes,
// the way the user will read it.
#include <exception>
#include <string>

namespace platform {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Text that does not convert to a number.
class EConvertError : public Exception {
  using Exception::Exception;
};
// Floating-point faults: "Gleitkommaüberlauf", division by zero, invalid operation.
class EMathError : public Exception {
  using Exception::Exception;
};
// "Windows-Socket-Fehler: ..." and the refusal to change an active socket.
class ESocketError : public Exception {
  using Exception::Exception;
};

}  // namespace platform
