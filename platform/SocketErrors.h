#pragma once
// Socket failures as Windows Sockets reports them.
#include "platform/Exceptions.h"

namespace platform {

// "Windows-Socket-Fehler: %s (%d), auf API '%s'" for an errno, with the
// Windows Sockets error number (10048 address in use, 10013 access denied,
// 10054 reset, ...).
ESocketError SocketError(int errnoValue, const char* api);
// The Windows Sockets number for an errno; an errno without one stays as it is.
int WinSockErrorNumber(int errnoValue);

}  // namespace platform
