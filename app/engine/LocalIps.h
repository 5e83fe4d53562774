#pragma once
// The address list the window shows.
#include <string>

#include "platform/HostLookup.h"

// The host's IPv4 addresses, each followed by CR LF.
std::string localips(platform::IHostLookup& Lookup);
