#pragma once
// IPv4 addresses as text: strict dotted quads, read and written by the
// system's own inet_pton and inet_ntop.
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

using InAddr = std::array<uint8_t, 4>;  // IPv4 address in network byte order

// Four decimal parts of 0 to 255 without leading zeros; host byte order.
std::optional<uint32_t> ParseIPv4(const QString& text);
// The address as a dotted quad; host byte order.
std::string FormatIPv4(uint32_t address);
std::string FormatIPv4(const InAddr& address);

}  // namespace platform
