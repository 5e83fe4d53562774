#include "platform/Processor.h"

#include <cpuid.h>
#include <x86intrin.h>

namespace platform {

// The pushes step over the 128-byte red zone below the stack pointer, where
// the compiler may keep locals of a leaf function.
uint64_t X86Processor::ReadFlags() {
  uint64_t flags;
  asm volatile(
      "lea -128(%%rsp), %%rsp\n\t"
      "pushfq\n\t"
      "popq %0\n\t"
      "lea 128(%%rsp), %%rsp"
      : "=r"(flags)
      :
      : "memory");
  return flags;
}

void X86Processor::WriteFlags(uint64_t flags) {
  asm volatile(
      "lea -128(%%rsp), %%rsp\n\t"
      "pushq %0\n\t"
      "popfq\n\t"
      "lea 128(%%rsp), %%rsp"
      :
      : "r"(flags)
      : "cc", "memory");
}

CpuidResult X86Processor::Cpuid(uint32_t leaf) {
  CpuidResult r{};
  __cpuid(leaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

uint64_t X86Processor::Rdtsc() {
  return __rdtsc();
}

// One statement, so that the compiler cannot move the read away from its fences.
uint64_t X86Processor::RdtscFenced() {
  uint32_t low, high;
  asm volatile(
      "mfence\n\t"
      "lfence\n\t"
      "rdtsc"
      : "=a"(low), "=d"(high)
      :
      : "memory");
  return (uint64_t{high} << 32) | low;
}

}  // namespace platform
