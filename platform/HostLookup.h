#pragma once
// The four host-lookup steps the address listing relies on.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Ipv4.h"

struct ifaddrs;  // <ifaddrs.h>

namespace platform {

class IHostLookup {
 public:
  virtual ~IHostLookup() = default;
  // Zero when the socket library has started.
  virtual int WSAStartup(uint16_t version) = 0;
  // The local host's address list, or nothing when there is no entry.
  virtual std::optional<std::vector<InAddr>> LocalHostAddresses() = 0;
  virtual std::string inet_ntoa(InAddr address) = 0;
  virtual int WSACleanup() = 0;
};

// IPv4 addresses of the interfaces that are up, in the kernel's order;
// loopback only when it is the only one.
class SystemHostLookup : public IHostLookup {
 public:
  int WSAStartup(uint16_t version) override;
  std::optional<std::vector<InAddr>> LocalHostAddresses() override;
  std::string inet_ntoa(InAddr address) override;
  int WSACleanup() override;
};

// The choice SystemHostLookup makes from a getifaddrs() list.
std::vector<InAddr> UpIPv4Addresses(const ::ifaddrs* list);

}  // namespace platform
