#pragma once
// How long a frame takes and how a pulse width is timed.

// One pulse frame every interval of `Timer1`.
inline constexpr int kFrameIntervalMs = 25;
// A frame never holds the GUI thread longer than one frame interval per wait,
// whatever width a client asked for.
inline constexpr double kMaxWaitMs = kFrameIntervalMs;

// Busy-waits ms milliseconds on the high-resolution timer.
void waitms(double ms);
