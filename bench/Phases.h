#pragma once
// The phases of a run, one after another on the same window and server:
// frames back to back for the pulse widths, idle frames on the frame timer
// beside cyclictest, and frames under load from loopback clients. Each phase
// leaves its figures in the measurements and says which port writes are its
// frames; the writes become frames once the run is over.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/engine/Engine.h"
#include "bench/Options.h"
#include "bench/ReadOrder.h"
#include "bench/Recorders.h"
#include "bench/Report.h"
#include "platform/Realtime.h"
#include "recording/Ports.h"

namespace bench {

inline constexpr int kFramesPerSecond = 1000 / kFrameIntervalMs;

// A line on stderr; stdout carries only the table.
void Progress(const std::string& text);

// The program under measurement: the engine with its server started and
// `Timer1` stopped, its frames going to the recording ports. A phase follows
// the frames through the engine's signals.
struct Rig {
  Engine& engine;
  recording::Ports& ports;
  CostSampler& sampler;
  uint16_t port;         // the server's, on loopback
  uint16_t webPort = 0;  // the control page, on loopback
};

// The port writes of one phase: [begin, end).
struct WriteSpan {
  std::size_t begin = 0, end = 0;
};

// cyclictest's command line beside the idle frames, at their priority.
std::vector<std::string> CyclictestArguments(const ProgramScheduling& frames, int seconds);

struct WidthWrites {
  std::vector<WriteSpan> plain, guarded;  // one frame each
};
// Phases 1 to 3 run at whatever priority m.scheduling says the frames run at.
// Frames back to back, with no timer, and the counter costs after each;
// among them a quarter as many with the servo limits and speed set.
WidthWrites RunWidthPhase(Rig& rig, const Options& o, Measurements& m);
// Idle frames on `Timer1`, cyclictest beside them.
WriteSpan RunIdlePhase(Rig& rig, const Options& o, Measurements& m);
// Frames on `Timer1` while the load clients send from another process; with
// watched, the control page's push channel is held open by that process
// throughout, as a browser would hold it.
WriteSpan RunLoadPhase(Rig& rig, const Options& o, Measurements& m, bool watched = false);

// Frames paced at the frame interval, widths 1.5 and 1.7 ms, at whatever
// priority the frames run at: the program's own, with each pulse's set-up
// before its rising edge, and the former order for reference; with the CPUID
// and the fenced read; idle, then beside one busy program per core.
OrderRuns RunOrderPhase(Rig& rig, const Options& o);

struct BusyWrites {
  WriteSpan normal, realtime;
};
// Frames on `Timer1` while one program per core spins at normal priority:
// first at normal priority (realtime is left if the frames ran in it), then at
// real-time priority through realtime, the program's own code for it. After
// each frame, on the same thread, a bare counter spin of each pulse's length,
// then a serialised one: a measurement set-up and serialised reads, as a
// pulse's wait does.
BusyWrites RunBusyPhase(Rig& rig, const Options& o, platform::RealtimeScheduling& realtime,
                        Measurements& m);

}  // namespace bench
