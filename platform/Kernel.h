#pragma once
// The kernel services the timer calibration needs.
#include <cstdint>

namespace platform {

class IKernel {
 public:
  virtual ~IKernel() = default;
  virtual bool QueryPerformanceFrequency(int64_t& frequency) = 0;
  virtual bool QueryPerformanceCounter(int64_t& count) = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;
  virtual uint32_t GetTickCount() = 0;
  [[noreturn]] virtual void ExitProcess(int code) = 0;
};

// CLOCK_MONOTONIC in nanoseconds (frequency 1e9), nanosleep, std::_Exit.
class LinuxKernel : public IKernel {
 public:
  bool QueryPerformanceFrequency(int64_t& frequency) override;
  bool QueryPerformanceCounter(int64_t& count) override;
  void Sleep(uint32_t milliseconds) override;
  uint32_t GetTickCount() override;
  [[noreturn]] void ExitProcess(int code) override;
};

}  // namespace platform
