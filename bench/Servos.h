#pragma once
// Frames for several servos (--servos) on the recording port: how far each
// falling edge lies from its width, with eight servos beside two in the same
// run, how many writes a frame takes; and the acceleration profile of one
// channel against the trapezoid it follows.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "app/engine/Servo.h"
#include "bench/Analysis.h"
#include "bench/Options.h"
#include "bench/Phases.h"
#include "bench/Report.h"

namespace bench {

// The widths the servo frames pulse: those of the README's example message,
// all apart by more than one write. The two-servo frames pulse the first two,
// so that both kinds last as long.
inline constexpr double kServoWidthsMs[kMaxServos] = {1.1, 2.0, 0.9, 1.6, 1.3, 1.8, 1.0, 1.45};

struct ServoFrames {
  int servos = 0;
  std::vector<double>
      edgeErrorsUs;  // per frame, per servo: its fall after the rise, less its width
  std::vector<double> writesPerFrame;
  std::size_t frames = 0;
  std::size_t malformed = 0;  // not all lines up in the first write, or a line never falling
};

// Adds the frame that the writes [first, end) make, the servo lines being
// the low `servos` bits; widths are what the frame was to pulse (the wait
// holds at most kMaxWaitMs). False, counted as malformed, when they are no
// servo frame.
bool AddServoFrame(std::span<const PortWrite> writes, std::size_t first, std::size_t end,
                   const ChannelValues& widths, ServoFrames& into);

struct ServoRuns {
  bool realtime = false;
  ServoFrames eight, two;
  std::string failure;  // why nothing was measured; empty when it was
};

// The engine's own frames, in blocks of 8 and of 2 servos taking turns, each
// block after one frame not counted (the first after a change of settings),
// with a 1 ms pause after each frame at real-time priority. Leaves the engine
// with the two-pulse frame and PulseSettings as they were.
ServoRuns RunServoPhase(Rig& rig, const Options& o);

// One channel of ServoControl with --accel and --speed moving from one width
// to another, frame by frame, against the trapezoid worked out in closed
// form: speed growing by accel each second up to the speed, braking so as to
// stop at the target, taken at each frame's end.
struct Profile {
  double accel = 0, speed = 0, fromMs = 0, toMs = 0;
  std::vector<double> widthsMs;  // frame 1 on, until it lands on toMs
  std::vector<double> closedMs;  // the trapezoid at the same frames
  double closedSeconds = 0;      // the trapezoid's whole move
  bool landed = false;           // exactly on toMs, and stays there
};
Profile AccelerationProfile(double accel, double speed, double fromMs, double toMs);
// The trapezoid t seconds after the start.
double TrapezoidMs(double accel, double speed, double fromMs, double toMs, double t);

// 8 servos in the first column, 2 in the second; then the profiles.
std::vector<Row> ServoRows(const ServoRuns& runs, const std::vector<Profile>& profiles);
// A Markdown table of one profile's frames: the first, every `every`-th and
// the last.
std::string ProfileTable(const Profile& p, int every);

}  // namespace bench
