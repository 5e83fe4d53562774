#pragma once
// The only access to the processor's time-stamp counter.
#include <cstdint>

#include "platform/Processor.h"

namespace TSC {

// Whether ReadTSC delivers real counts; set once by Initialize.
extern bool TSCPresent;

// How ReadTSC orders its read: between two CPUIDs (the default), or behind
// MFENCE and LFENCE, which orders it as well at a fraction of the cost where
// CPUID traps to a hypervisor.
enum class CounterRead { Cpuid, Fenced };

// The module's initialization: binds the processor and sets TSCPresent.
void Initialize(platform::IProcessor& processor);

bool CPUIDSupported();
bool TSCSupported();
void ReadTSCSerialized(int64_t& value);
void ReadTSC(int64_t& value);

// The fences need SSE2 (CPUID leaf 1, EDX bit 26); false without CPUID.
bool FencedReadSupported();
void ReadTSCFenced(int64_t& value);
// Takes effect for every later ReadTSC; the fenced read only where supported.
void SetCounterRead(CounterRead read);
CounterRead CurrentCounterRead();

}  // namespace TSC
