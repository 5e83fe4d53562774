#include "platform/Ipv4.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <QByteArray>
#include <cstring>

namespace platform {

std::optional<uint32_t> ParseIPv4(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // inet_pton reads up to the first NUL; the text ends there too.
  if (bytes.contains('\0')) return std::nullopt;
  in_addr address{};
  if (::inet_pton(AF_INET, bytes.constData(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::string FormatIPv4(uint32_t address) {
  InAddr bytes;
  const uint32_t network = htonl(address);
  std::memcpy(bytes.data(), &network, bytes.size());
  return FormatIPv4(bytes);
}

std::string FormatIPv4(const InAddr& address) {
  char text[INET_ADDRSTRLEN];
  // Cannot fail: the family is known and the buffer holds the longest quad.
  ::inet_ntop(AF_INET, address.data(), text, sizeof text);
  return text;
}

}  // namespace platform
