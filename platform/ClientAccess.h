#pragma once
// Which clients the server takes: --allow's networks, and a bounded word on
// each refusal.
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/RateLimiter.h"

namespace platform {

// An IPv4 network: the addresses whose first prefix bits equal network's.
struct AddressRange {
  uint32_t network;  // host byte order, host bits zero
  int prefix;        // 0 to 32
  bool Contains(uint32_t address) const;
  bool operator==(const AddressRange&) const = default;
};

// ADDRESS or ADDRESS/PREFIX, the address a strict dotted quad and the prefix
// 0 to 32 without leading zeros; host bits are cleared.
std::optional<AddressRange> ParseAddressRange(const QString& text);

// Decides on each new client by its address (TServerSocket::OnAdmit); a
// refusal is one line, bounded in rate.
class ClientAccess {
 public:
  // Takes a line without its line end.
  using Sink = std::function<void(const std::string& utf8Line)>;
  ClientAccess(std::vector<AddressRange> allowed, Sink sink,
               RateLimiter limiter = DefaultLimiter());
  bool Admit(uint32_t peer);

  static RateLimiter DefaultLimiter();

 private:
  std::vector<AddressRange> allowed_;
  Sink sink_;
  RateLimiter limiter_;
};

}  // namespace platform
