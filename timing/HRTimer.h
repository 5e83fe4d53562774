#pragma once
// Short intervals in counter cycles and seconds, and the counter's rate.
#include <cstdint>

#include "platform/Kernel.h"

namespace HRTimer {

struct TMeasurement {
  int64_t StartCount;
  int64_t Overhead;
  int64_t LastCount;
};

// Counter cycles per second, or -1 when no valid rate was measured.
extern int64_t CyclesPerSecond;

// The module's initialization: ends the process with 99 when there is no
// counter, else calibrates. Runs after TSC::Initialize.
void Initialize(platform::IKernel& kernel);

void StartMeasurement(TMeasurement& m);
int64_t ElapsedCycles(TMeasurement& m);
double ElapsedSeconds(TMeasurement& m);
void CalibrateCyclesPerSecond();

// What one counter read costs, as ReadTSC now reads: the median difference
// of 101 pairs of back-to-back reads, in cycles; 0 or more.
int64_t MedianReadCycles();

}  // namespace HRTimer
