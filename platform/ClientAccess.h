#pragma once
// Which clients the server takes: --allow's networks, and a bounded word on
// each refusal.
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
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
// refusal is one line, at most a few a second, and the refusals a second
// leaves out are counted in one line when that second ends.
class ClientAccess {
 public:
  // Takes a line without its line end.
  using Sink = std::function<void(const std::string& utf8Line)>;
  ClientAccess(std::vector<AddressRange> allowed, Sink sink,
               WindowLimiter lines = RefusalLines());
  ~ClientAccess();
  ClientAccess(const ClientAccess&) = delete;
  ClientAccess& operator=(const ClientAccess&) = delete;

  bool Admit(uint32_t peer);
  // The count of the refusals left out since the last line, if any; a timer
  // writes it when the second ends.
  void WriteLeftOut();

  static constexpr int kRefusalLinesPerSecond = 5;
  static WindowLimiter RefusalLines();
  // A handful of lines at once, then one a second.
  static RateLimiter DefaultLimiter();

 private:
  std::vector<AddressRange> allowed_;
  Sink sink_;
  WindowLimiter lines_;
  std::unique_ptr<QTimer> leftOutTimer_;
};

}  // namespace platform
