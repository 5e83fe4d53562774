#include "platform/ClientAccess.h"

#include <chrono>
#include <utility>

#include "platform/Ipv4.h"

namespace platform {
namespace {

uint32_t Mask(int prefix) {
  return prefix <= 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

// 0 to 32, decimal, without sign or leading zero.
std::optional<int> Prefix(const QString& digits) {
  if (digits.isEmpty() || digits.size() > 2) return std::nullopt;
  if (digits.size() > 1 && digits.front() == QLatin1Char('0')) return std::nullopt;
  int value = 0;
  for (const QChar c : digits) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    value = value * 10 + (c.unicode() - '0');
  }
  if (value > 32) return std::nullopt;
  return value;
}

}  // namespace

bool AddressRange::Contains(uint32_t address) const {
  return (address & Mask(prefix)) == network;
}

std::optional<AddressRange> ParseAddressRange(const QString& text) {
  const qsizetype slash = text.indexOf(QLatin1Char('/'));
  const auto address = ParseIPv4(slash < 0 ? text : text.left(slash));
  if (!address) return std::nullopt;
  int prefix = 32;
  if (slash >= 0) {
    const auto given = Prefix(text.mid(slash + 1));
    if (!given) return std::nullopt;
    prefix = *given;
  }
  return AddressRange{*address & Mask(prefix), prefix};
}

ClientAccess::ClientAccess(std::vector<AddressRange> allowed, Sink sink, RateLimiter limiter)
    : allowed_(std::move(allowed)), sink_(std::move(sink)), limiter_(std::move(limiter)) {}

RateLimiter ClientAccess::DefaultLimiter() {
  // A handful at once, then one a second: a scan cannot flood the log.
  return RateLimiter(5, std::chrono::seconds(1));
}

bool ClientAccess::Admit(uint32_t peer) {
  for (const AddressRange& range : allowed_) {
    if (range.Contains(peer)) return true;
  }
  if (limiter_.Allow()) {
    sink_("tivalo-server: Verbindung von " + FormatIPv4(peer) + " abgewiesen (nicht in --allow)" +
          limiter_.LeftOutNote());
  }
  return false;
}

}  // namespace platform
