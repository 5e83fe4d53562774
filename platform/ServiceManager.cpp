#include "platform/ServiceManager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace platform {
namespace {

class SystemdServiceManager final : public IServiceManager {
 public:
  SystemdServiceManager() {
    uint64_t usec = 0;
    // Also checks WATCHDOG_PID: a child started by the program is not watched.
    if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
  }
  void Notify(const std::string& assignments) override {
    // A manager that went away cannot be told anything; the program runs on.
    sd_notify(0, assignments.c_str());
  }
  std::chrono::microseconds WatchdogLimit() const override { return watchdog_; }

 private:
  std::chrono::microseconds watchdog_{0};
};

}  // namespace

std::unique_ptr<IServiceManager> MakeSystemdServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return nullptr;
  return std::make_unique<SystemdServiceManager>();
}

}  // namespace platform
