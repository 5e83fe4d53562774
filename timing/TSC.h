#pragma once
// The only access to the processor's time-stamp counter.
#include <cstdint>

#include "platform/Processor.h"

namespace TSC {

// Whether ReadTSC delivers real counts; set once by Initialize.
extern bool TSCPresent;

// The module's initialization: binds the processor and sets TSCPresent.
void Initialize(platform::IProcessor& processor);

bool CPUIDSupported();
bool TSCSupported();
void ReadTSCSerialized(int64_t& value);
void ReadTSC(int64_t& value);

}  // namespace TSC
