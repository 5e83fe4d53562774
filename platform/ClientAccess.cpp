/*
 * Reads --allow networks and decides for each peer address whether it is admitted, with a bounded
 * log of refusals. Admit returns at the first range that matches, so an empty list refuses
 * everyone. A refusal goes to the sink or is left to the count, which WriteLeftOut reports from
 * the timer or on the first refusal after the window has ended.
 */
#include "platform/ClientAccess.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/Ipv4.h"

namespace platform {
namespace {

uint32_t Mask(int prefix) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0; prefix 24 shifts by
  // 8 and gives 0xFFFFFF00.
  return prefix <= 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

// 0 to 32, decimal, without sign or leading zero.
std::optional<int> Prefix(const QString& digits) {
  // Two digits at most keep value below 100, so it cannot overflow before the range check.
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
  // Relies on network having its host bits cleared; with one set, no address would match.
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

ClientAccess::ClientAccess(std::vector<AddressRange> allowed, Sink sink, WindowLimiter lines)
    : allowed_(std::move(allowed)),
      sink_(std::move(sink)),
      lines_(std::move(lines)),
      leftOutTimer_(std::make_unique<QTimer>()) {
  leftOutTimer_->setSingleShot(true);
  // Does not restart the window; Admit does that on the next refusal.
  QObject::connect(leftOutTimer_.get(), &QTimer::timeout, [this] { WriteLeftOut(); });
}

ClientAccess::~ClientAccess() = default;

WindowLimiter ClientAccess::RefusalLines() {
  // A scan cannot flood the log.
  return WindowLimiter(kRefusalLinesPerSecond, std::chrono::seconds(1));
}

RateLimiter ClientAccess::DefaultLimiter() {
  return RateLimiter(5, std::chrono::seconds(1));
}

bool ClientAccess::Admit(uint32_t peer) {
  for (const AddressRange& range : allowed_) {
    if (range.Contains(peer)) return true;
  }
  if (lines_.Ended()) {
    WriteLeftOut();
    lines_.Restart();
  }
  if (lines_.Allow()) {
    sink_("tivalo-server: Verbindung von " + FormatIPv4(peer) + " abgewiesen (nicht in --allow)");
  } else if (QCoreApplication::instance() && !leftOutTimer_->isActive()) {
    // Said when the second ends, not when a later refusal happens to come.
    leftOutTimer_->start(static_cast<int>(std::max<int64_t>(1, lines_.Remaining().count())));
  }
  return false;
}

void ClientAccess::WriteLeftOut() {
  const uint64_t leftOut = lines_.TakeSuppressed();
  if (leftOut == 0) return;
  sink_("tivalo-server: " + std::to_string(leftOut) +
        (leftOut == 1 ? " weitere Verbindung" : " weitere Verbindungen") +
        " abgewiesen (nicht in --allow), nicht einzeln gemeldet");
}

}  // namespace platform
