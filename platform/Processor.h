#pragma once
// The x86 processor operations the counter module needs.
#include <cstdint>

namespace platform {

struct CpuidResult {
  uint32_t eax, ebx, ecx, edx;
};

class IProcessor {
 public:
  virtual ~IProcessor() = default;
  virtual uint64_t ReadFlags() = 0;
  virtual void WriteFlags(uint64_t flags) = 0;
  virtual CpuidResult Cpuid(uint32_t leaf) = 0;
  virtual uint64_t Rdtsc() = 0;
  // MFENCE; LFENCE; RDTSC: the sequence both vendors document for a read that
  // waits for every earlier instruction and store.
  virtual uint64_t RdtscFenced() = 0;
};

// pushfq/popfq, cpuid, rdtsc, mfence and lfence.
class X86Processor : public IProcessor {
 public:
  uint64_t ReadFlags() override;
  void WriteFlags(uint64_t flags) override;
  CpuidResult Cpuid(uint32_t leaf) override;
  uint64_t Rdtsc() override;
  uint64_t RdtscFenced() override;
};

}  // namespace platform
