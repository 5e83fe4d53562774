#include "platform/Realtime.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/Ansi.h"
#include "platform/SystemError.h"

namespace platform {
namespace {

// The one place where errno is read for real-time scheduling.
int Result(int returned) noexcept {
  return returned == -1 ? errno : 0;
}

std::string LimitText(rlim_t limit, rlim_t unit, const char* unitName) {
  if (limit == RLIM_INFINITY) return "unbegrenzt";
  return std::to_string(limit / unit) + unitName;
}

}  // namespace

int LinuxRealtimeSystem::GetScheduler(int& policy, int& priority) noexcept {
  policy = ::sched_getscheduler(0);
  if (policy == -1) return errno;
  sched_param param{};
  if (::sched_getparam(0, &param) == -1) return errno;
  priority = param.sched_priority;
  return 0;
}

int LinuxRealtimeSystem::SetScheduler(int policy, int priority) noexcept {
  sched_param param{};
  param.sched_priority = priority;
  return Result(::sched_setscheduler(0, policy, &param));
}

rlim_t LinuxRealtimeSystem::SoftLimit(int resource) noexcept {
  rlimit limit{};
  if (::getrlimit(static_cast<__rlimit_resource>(resource), &limit) == -1) return 0;
  return limit.rlim_cur;
}

bool LinuxRealtimeSystem::HasCapability(int capability) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) == -1) return false;
  if (capability < 0 || capability >= 32 * _LINUX_CAPABILITY_U32S_3) return false;
  return (data[capability / 32].effective >> (capability % 32)) & 1u;
}

int LinuxRealtimeSystem::LockAllMemory(int flags) noexcept {
  return Result(::mlockall(flags));
}

int LinuxRealtimeSystem::UnlockAllMemory() noexcept {
  return Result(::munlockall());
}

std::string RealtimeTurnedOff(const char* value) {
  if (value != nullptr && std::string_view(value) == "0") {
    return std::string(kRealtimeVariable) + "=0";
  }
  return {};
}

RealtimeScheduling::RealtimeScheduling(IRealtimeSystem& system, std::string offReason)
    : system_(system), offReason_(std::move(offReason)) {}

RealtimeScheduling::~RealtimeScheduling() {
  Leave();
}

std::string RealtimeScheduling::Enter() {
  Leave();
  if (!offReason_.empty())
    return Utf8ToAnsi("Echtzeit: aus (" + offReason_ + "), normale Priorität");
  const std::string thread = RaiseThread();
  const std::string memory = LockMemory();
  return Utf8ToAnsi("Echtzeit: " + thread + ", " + memory);
}

std::string RealtimeScheduling::RaiseThread() {
  int policy = 0, priority = 0;
  if (const int error = system_.GetScheduler(policy, priority)) {
    return "normale Priorität (sched_getscheduler: " + SystemText(error) + ")";
  }
  // Threads and processes started from this thread begin at normal priority.
  const int error = system_.SetScheduler(SCHED_FIFO | SCHED_RESET_ON_FORK, kRealtimePriority);
  if (error == 0) {
    raised_ = true;
    formerPolicy_ = policy;
    formerPriority_ = priority;
    return "SCHED_FIFO Priorität " + std::to_string(kRealtimePriority);
  }
  const rlim_t allowed = system_.SoftLimit(RLIMIT_RTPRIO);
  if (error == EPERM && !system_.HasCapability(CAP_SYS_NICE) &&
      allowed < static_cast<rlim_t>(kRealtimePriority)) {
    return "normale Priorität (kein CAP_SYS_NICE und RLIMIT_RTPRIO " + LimitText(allowed, 1, "") +
           ", braucht " + std::to_string(kRealtimePriority) + ")";
  }
  // With the right, EPERM comes from a control group without real-time time.
  return "normale Priorität (SCHED_FIFO: " + SystemText(error) + ")";
}

std::string RealtimeScheduling::LockMemory() {
  // MCL_FUTURE under a finite RLIMIT_MEMLOCK would make a later allocation
  // fail once the limit is reached, so lock only where no limit applies.
  // MCL_ONFAULT locks pages as they are first touched instead of bringing the
  // whole address space (thread stacks, fonts, reserved heap) into RAM now:
  // every page a frame uses is touched by the first frame and stays.
  const rlim_t limit = system_.SoftLimit(RLIMIT_MEMLOCK);
  if (!system_.HasCapability(CAP_IPC_LOCK) && limit != RLIM_INFINITY) {
    return "Speicher nicht gesperrt (kein CAP_IPC_LOCK und RLIMIT_MEMLOCK " +
           LimitText(limit, 1024, " KiB") + ")";
  }
  if (const int error = system_.LockAllMemory(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) {
    return "Speicher nicht gesperrt (mlockall: " + SystemText(error) + ")";
  }
  locked_ = true;
  return "Speicher gesperrt";
}

void RealtimeScheduling::Leave() noexcept {
  if (raised_) {
    // Only CAP_SYS_NICE may clear SCHED_RESET_ON_FORK; without it the
    // former policy comes back with the flag kept.
    if (system_.SetScheduler(formerPolicy_, formerPriority_) != 0) {
      system_.SetScheduler(formerPolicy_ | SCHED_RESET_ON_FORK, formerPriority_);
    }
    raised_ = false;
  }
  if (locked_) {
    system_.UnlockAllMemory();
    locked_ = false;
  }
}

std::string RealtimeScheduling::LeaveAndSay() {
  Leave();
  // Normal unless the program itself was started at a real-time policy.
  std::string thread = "normale Priorität";
  int policy = 0, priority = 0;
  if (system_.GetScheduler(policy, priority) == 0) {
    policy &= ~SCHED_RESET_ON_FORK;
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
      thread = std::string(policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_RR") + " Priorität " +
               std::to_string(priority) + " wie beim Programmstart";
    }
  }
  return Utf8ToAnsi("Echtzeit: aus (Programm gestoppt), " + thread + ", Speicher nicht gesperrt");
}

}  // namespace platform
