/*
 * Gathers the host's addresses as text between startup and cleanup; cleanup also runs when the
 * lookup throws, before the exception travels on.
 */
#include "app/engine/LocalIps.h"

std::string localips(platform::IHostLookup& Lookup) {
  std::string result;
  if (Lookup.WSAStartup(0x0101) != 0) return result;
  try {
    if (const auto entry = Lookup.LocalHostAddresses()) {
      for (const platform::InAddr& address : *entry) {
        result += Lookup.inet_ntoa(address);
        result += "\r\n";
      }
    }
  } catch (...) {
    Lookup.WSACleanup();
    throw;
  }
  Lookup.WSACleanup();
  return result;
}
