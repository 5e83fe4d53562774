/*
 * Measures short intervals as differences of time-stamp counter reads and turns them into seconds
 * with a rate found at startup. Initialize stores the kernel that calibration works through, then
 * measures the rate against the performance counter or, failing that, the tick count.
 * StartMeasurement fills the TMeasurement that ElapsedCycles and ElapsedSeconds read, so it has to
 * come first.
 */
#include "timing/HRTimer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "platform/Ansi.h"
#include "platform/Exceptions.h"
#include "timing/TSC.h"

namespace HRTimer {

int64_t CyclesPerSecond = -1;

namespace {

// A 64-bit significand holds every int64_t exactly, so converting counts loses nothing.
static_assert(std::numeric_limits<long double>::digits == 64, "needs the x87 extended format");

platform::IKernel* Kernel = nullptr;

void ReadCounter(int64_t& value) {
  TSC::ReadTSC(value);
}

bool CounterPresent() {
  return TSC::TSCPresent;
}

[[noreturn]] void ThrowInvalidOperation() {
  throw platform::EMathError(platform::Utf8ToAnsi("Ungültige Gleitkommaoperation"));
}

// Counts and rates are computed with a 64-bit significand, as the x87 unit
// does; faults it would trap on are raised instead of yielding inf or NaN.
long double Divide(long double dividend, long double divisor) {
  if (divisor == 0) {
    if (dividend == 0) ThrowInvalidOperation();
    throw platform::EMathError(platform::Utf8ToAnsi("Gleitkommadivision durch Null"));
  }
  return dividend / divisor;
}

// Nearest integer, halves to even (the default rounding mode).
int64_t Round(long double value) {
  const long double r = std::rintl(value);
  // Written as a negation so that NaN, which fails both comparisons, is raised too. 2^63 itself is
  // excluded because the largest int64_t is one less.
  if (!(r >= -0x1p63L && r < 0x1p63L)) ThrowInvalidOperation();
  return static_cast<int64_t>(r);
}

// The sleep may overrun without harm, since the performance counter measures its real length. With
// 300,000,000 cycles over 1,000,000 counts at 10,000,000 counts per second, the rate is
// 3,000,000,000.
void CalibrateAgainstPerformanceCounter(int64_t frequency) {
  int64_t q1 = 0, q2 = 0, c1 = 0, c2 = 0;
  Kernel->QueryPerformanceCounter(q1);
  ReadCounter(c1);
  Kernel->Sleep(100);
  Kernel->QueryPerformanceCounter(q2);
  ReadCounter(c2);
  const long double cycles = static_cast<long double>(c2) - static_cast<long double>(c1);
  const long double counts = static_cast<long double>(q2) - static_cast<long double>(q1);
  CyclesPerSecond = Round(Divide(cycles * static_cast<long double>(frequency), counts));
}

// Measures over one whole period of the tick count, from just after one
// change to just after the next.
void CalibrateAgainstTickCount() {
  const uint32_t t0 = Kernel->GetTickCount();
  uint32_t t1;
  // Waiting for a change puts the start at the edge of a tick, not somewhere inside it.
  do t1 = Kernel->GetTickCount();
  while (t1 == t0);
  int64_t c1 = 0, c2 = 0;
  ReadCounter(c1);
  while (Kernel->GetTickCount() == t1) {
  }
  uint32_t t2;
  do t2 = Kernel->GetTickCount();
  while (t2 == t1);
  ReadCounter(c2);
  // Unsigned subtraction survives a wrap of the tick count: from 0xFFFFFFF8 to 8 gives 16 ms.
  const auto ms = static_cast<int32_t>(t2 - t1);
  const long double cycles = static_cast<long double>(c2) - static_cast<long double>(c1);
  CyclesPerSecond = Round(Divide(cycles * 1000.0L, static_cast<long double>(ms)));
}

}  // namespace

// Keeps the smallest of ten back-to-back differences as the overhead, because an interruption can
// only lengthen a pair. The final read restarts the interval, so these trial reads aren't counted
// in it.
void StartMeasurement(TMeasurement& m) {
  int64_t t;
  ReadCounter(m.StartCount);
  ReadCounter(t);
  m.Overhead = Round(static_cast<long double>(t) - static_cast<long double>(m.StartCount));
  for (int i = 0; i < 9; ++i) {
    ReadCounter(m.StartCount);
    ReadCounter(t);
    const int64_t d = Round(static_cast<long double>(t) - static_cast<long double>(m.StartCount));
    if (m.Overhead > d) m.Overhead = d;
  }
  if (m.Overhead < 0) m.Overhead = 0;
  ReadCounter(m.StartCount);
}

// Leaves StartCount alone, so it can be called repeatedly for a growing interval. The result may
// be negative: a difference of 25 with an overhead of 30 gives -5.
int64_t ElapsedCycles(TMeasurement& m) {
  ReadCounter(m.LastCount);
  return Round(static_cast<long double>(m.LastCount) - static_cast<long double>(m.StartCount) -
               static_cast<long double>(m.Overhead));
}

double ElapsedSeconds(TMeasurement& m) {
  const int64_t cycles = ElapsedCycles(m);
  return static_cast<double>(
      Divide(static_cast<long double>(cycles), static_cast<long double>(CyclesPerSecond)));
}

int64_t MedianReadCycles() {
  std::array<int64_t, 101> differences;
  for (int64_t& d : differences) {
    int64_t first = 0, second = 0;
    ReadCounter(first);
    ReadCounter(second);
    d = std::max<int64_t>(second - first, 0);
  }
  // Index 50 of 101 has 50 values on either side, so a few interrupted pairs don't shift the
  // result.
  const auto middle = differences.begin() + differences.size() / 2;
  std::nth_element(differences.begin(), middle, differences.end());
  return *middle;
}

void CalibrateCyclesPerSecond() {
  int64_t frequency = 0, probe = 0;
  // The probe makes sure the counter can actually be read before calibration relies on it.
  if (Kernel->QueryPerformanceFrequency(frequency) && Kernel->QueryPerformanceCounter(probe)) {
    CalibrateAgainstPerformanceCounter(frequency);
  } else {
    CalibrateAgainstTickCount();
  }
}

void Initialize(platform::IKernel& kernel) {
  Kernel = &kernel;
  if (!CounterPresent()) Kernel->ExitProcess(99);
  CalibrateCyclesPerSecond();
  if (CyclesPerSecond <= 0) CyclesPerSecond = -1;
}

}  // namespace HRTimer
