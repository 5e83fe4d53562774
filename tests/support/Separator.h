#pragma once
// The decimal separator set for a scope, and the old one back at its end,
// also when an assertion leaves the test early.
#include "platform/Convert.h"

namespace support {

class SeparatorGuard {
 public:
  SeparatorGuard() = default;  // keeps the current one for the scope
  explicit SeparatorGuard(char separator) { platform::SetDecimalSeparator(separator); }
  ~SeparatorGuard() { platform::SetDecimalSeparator(old_); }
  SeparatorGuard(const SeparatorGuard&) = delete;
  SeparatorGuard& operator=(const SeparatorGuard&) = delete;

 private:
  const char old_ = platform::DecimalSeparator();
};

}  // namespace support
