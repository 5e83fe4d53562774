#pragma once
// How long a frame takes and how a pulse width is timed.
#include "timing/HRTimer.h"

// One pulse frame every interval of `Timer1`.
inline constexpr int kFrameIntervalMs = 25;
// A frame never holds the GUI thread longer than one frame interval per wait,
// whatever width a client asked for.
inline constexpr double kMaxWaitMs = kFrameIntervalMs;

// The measurement one pulse is timed on. Set up before the write that raises
// the pulse, so that none of its set-up lies inside the pulse.
struct TPulseClock {
  HRTimer::TMeasurement measurement;
  double monotonicStart;  // set by the wait, without a valid counter rate
  // What the rising write took, as far as the counter saw it: from the
  // start count to the first reading after, less one read. Set by
  // AnchorPulse; 0 on the monotonic clock.
  double writeMs;
};

void StartPulse(TPulseClock& clock);
// Busy-waits until ms milliseconds have passed since the rising write that
// followed StartPulse.
void waitms(TPulseClock& clock, double ms);
// The same in two steps, for a frame whose later edges are all timed from
// its first rising write: AnchorPulse right after that write, then
// waituntil for each edge, in order; the caller bounds the times.
void AnchorPulse(TPulseClock& clock);
void waituntil(TPulseClock& clock, double ms);
