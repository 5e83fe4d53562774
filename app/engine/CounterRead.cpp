/*
 * Selects how the counter is read and words a line on what a read costs. The choice has to come
 * first, since the line names the mode set at that moment.
 */
#include "app/engine/CounterRead.h"

#include <cstdio>

#include "timing/HRTimer.h"
#include "timing/TSC.h"

namespace {

// Above this a read is a large part of a servo pulse's resolution.
constexpr double kSlowReadUs = 1.0;

}  // namespace

bool ChooseCounterRead(bool fenced) {
  // A refusal returns before the setter, so the mode stays as it was.
  if (fenced && !TSC::FencedReadSupported()) return false;
  TSC::SetCounterRead(fenced ? TSC::CounterRead::Fenced : TSC::CounterRead::Cpuid);
  return true;
}

std::string CounterReadLine() {
  const bool fenced = TSC::CurrentCounterRead() == TSC::CounterRead::Fenced;
  std::string line = fenced ? "Zählerlesung: MFENCE und LFENCE vor RDTSC (--counter-read fenced)"
                            : "Zählerlesung: CPUID um RDTSC";
  // Also keeps the division below from a zero rate.
  if (HRTimer::CyclesPerSecond <= 0) return line + ", Dauer unbekannt (keine gültige Zählerrate)";
  // Cycles to microseconds: 3000 cycles at 3000000000 per second give 1.0, not yet above
  // kSlowReadUs.
  const double us = static_cast<double>(HRTimer::MedianReadCycles()) * 1e6 /
                    static_cast<double>(HRTimer::CyclesPerSecond);
  char cost[64];
  std::snprintf(cost, sizeof cost, ", %.2f µs je Lesung", us);
  line += cost;
  if (!fenced && us > kSlowReadUs) {
    line += "; jede Lesung verlängert die Pulse, --counter-read fenced liest schneller";
  }
  return line;
}
