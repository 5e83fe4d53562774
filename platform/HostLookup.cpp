/*
 * Lists the machine's IPv4 addresses by reading the kernel's interface list, choosing from it in
 * UpIPv4Addresses and freeing it on return; the startup and cleanup steps need no work here and
 * report success.
 */
#include "platform/HostLookup.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace platform {
namespace {

struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfAddrsList = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

}  // namespace

std::vector<InAddr> UpIPv4Addresses(const ifaddrs* list) {
  std::vector<InAddr> addresses;
  std::vector<InAddr> loopback;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before the family
    // is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    InAddr address;
    std::memcpy(address.data(), &in->sin_addr, address.size());
    (entry->ifa_flags & IFF_LOOPBACK ? loopback : addresses).push_back(address);
  }
  // A machine without a network still has a host entry: its loopback address.
  return addresses.empty() ? loopback : addresses;
}

int SystemHostLookup::WSAStartup(uint16_t) {
  return 0;
}

std::optional<std::vector<InAddr>> SystemHostLookup::LocalHostAddresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::nullopt;
  // Owns the list from here on, so it is freed even if building the vectors throws.
  const IfAddrsList list(raw);
  return UpIPv4Addresses(list.get());
}

std::string SystemHostLookup::inet_ntoa(InAddr address) {
  return FormatIPv4(address);
}

int SystemHostLookup::WSACleanup() {
  return 0;
}

}  // namespace platform
