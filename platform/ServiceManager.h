#pragma once
// The service manager that started the program (systemd with Type=notify),
// told of the program's state over its notification socket.
#include <chrono>
#include <memory>
#include <string>

namespace platform {

class IServiceManager {
 public:
  virtual ~IServiceManager() = default;
  // One or more "NAME=value" assignments, one a line, e.g. "READY=1".
  virtual void Notify(const std::string& assignments) = 0;
  // The watchdog's limit: WATCHDOG=1 must come more often than this, or the
  // manager ends the program. Zero when there is no watchdog.
  virtual std::chrono::microseconds WatchdogLimit() const = 0;
};

// The manager named by $NOTIFY_SOCKET (read through libsystemd); null when the
// program was not started by one that listens.
std::unique_ptr<IServiceManager> MakeSystemdServiceManager();

}  // namespace platform
