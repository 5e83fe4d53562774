#pragma once
// From what a run recorded to the figures and the table that scripts/bench
// prints. No clocks and no sockets here: the same recordings give the same
// table, verdicts included.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/Analysis.h"
#include "bench/Chart.h"
#include "bench/LoadClients.h"
#include "bench/Recorders.h"

namespace bench {

// How the program's frames ran in phases 1 to 3: as the program runs them,
// at real-time priority with memory locked where that was granted; line is
// what the program says about it ("Echtzeit: …", UTF-8).
struct ProgramScheduling {
  bool realtime = false;
  bool memoryLocked = false;
  std::string line;
};

// Frames on `Timer1` at one priority while other programs are busy, and the
// counter spins of the same lengths that followed each frame on the same
// thread: bare ones, what the machine itself adds to a busy-wait, and
// serialised ones, what the timer module's reads add to that.
struct BusyRun {
  std::string failure;  // why it was not measured; empty when it was
  bool realtime = false;
  bool memoryLocked = false;
  std::vector<Frame> frames;
  int64_t gridOrigin = 0;
  std::vector<double> bareOverrunsUs;         // each spin's length minus the width it copies
  std::vector<double> serialisedOverrunsUs;   // the same for the serialised spins, S included
  Costs costs;                                // sampled after the frames
  uint64_t minorFaults = 0, majorFaults = 0;  // inside the frames
};

// What the phases hand over.
struct Measurements {
  ProgramScheduling scheduling;  // of phases 1 to 3

  // Frames back to back, and the counter costs sampled after them.
  std::vector<Frame> widthFrames;
  Costs idleCosts;
  // The same, among them, with channel limits and a speed limit set around
  // the widths pulsed: what the servo guards cost a pulse.
  std::vector<Frame> servoFrames;

  // Idle frames on `Timer1`, whose grid starts at gridOrigin, and cyclictest
  // beside them (or why it could not run).
  std::vector<Frame> idleFrames;
  int64_t gridOrigin = 0;
  std::optional<CyclictestHistogram> reference;
  std::string referenceFailure;

  // Frames on `Timer1` while the load clients ran; the record of what they
  // sent (nothing when the load failed, and why), the server's reads and the
  // counter costs over the sending time.
  int clients = 0;
  std::vector<Frame> loadFrames;
  std::optional<LoadRecord> record;
  std::string loadFailure;
  std::vector<Read> reads;
  Costs loadCosts;

  long peakKiB = 0;  // of the whole run

  // Frames on `Timer1` beside busyPrograms processes that spin at normal
  // priority, one per core: once at normal priority, once at real-time
  // priority.
  int busyPrograms = 0;
  BusyRun busyNormal, busyRealtime;
};

// Frames under one condition, against the frame grid and the widths they
// were asked for.
struct Analysed {
  std::vector<Frame> frames;
  GridTiming grid;
  std::vector<double> widthErrors;
};
Analysed Analyse(std::vector<Frame> frames, int64_t originNs);

// First start to last start over the periods between, in ms; 0 with fewer
// than two frames.
double MeanPeriodMs(const std::vector<Frame>& frames);

// One half of the busy phase: the frames against their grid, the width
// errors, the serialised spins less the set-up cost S of the same minutes
// (a pulse's set-up lies before its edge), and the bare spins.
struct BusyFigures {
  bool measured = false;  // frames and set-up costs to compare
  std::string failure;
  bool realtime = false, memoryLocked = false;
  Analysed frames;
  int64_t gridOrigin = 0;
  double setupUs = 0;  // S
  std::size_t setupSamples = 0;
  std::vector<double> pulseErrors;
  std::vector<double> bareOverrunsUs;
  std::vector<double> serialisedLessS;
  uint64_t minorFaults = 0, majorFaults = 0;
};
BusyFigures BusyFiguresOf(BusyRun run);

struct Figures {
  ProgramScheduling scheduling;
  Costs idleCosts, loadCosts;
  Analysed direct, idle, loaded;  // loaded: the frames within the sending time
  Analysed servo;                 // back to back with limits and speed set
  double idleMeanPeriodMs = 0, loadMeanPeriodMs = 0;
  std::optional<CyclictestHistogram> reference;
  std::string referenceFailure;
  bool loadMeasured = false;  // the load clients finished and left their record
  std::string loadFailure;
  int clients = 0;
  Latencies latencies;  // over every frame while the clients ran
  double sentPerSecond = 0, validPerSecond = 0, invalidPerSecond = 0;
  uint64_t invalidReads = 0;
  double pageUpdatesPerSecond = 0;  // to the control page's watcher
  long peakKiB = 0;
  int busyPrograms = 0;
  BusyFigures busyNormal, busyRealtime;

  // Frames under load to compare with the idle ones.
  bool HaveLoad() const { return loadMeasured && loaded.frames.size() >= 2; }
  bool HaveLoadCosts() const { return HaveLoad() && loadCosts.starts > 0; }
};
Figures FiguresOf(Measurements m);

// The report's first lines: when and where it ran, the machine's load, and
// the priority the frames of phases 1 to 3 ran at.
std::string Heading(const Figures& f, const std::string& date, const std::string& machine,
                    const std::string& loadAverage);

struct Row {
  std::string measure, idle, load, target, result;
};

// The table, one section after another: counter costs, pulse widths, frame
// timing, cyclictest, the load, memory.
std::vector<Row> TableRows(const Figures& f);
// The busy phase: normal priority in the first column, real-time in the second.
std::vector<Row> BusyTableRows(const Figures& f);
// The same load twice: nobody watching the control page in the first column,
// its push channel held open in the second.
std::vector<Row> WatchedTableRows(const Figures& plain, const Figures& watched);
std::string MarkdownTable(const std::vector<Row>& rows, const std::string& first = "Idle",
                          const std::string& second = "Under load");

// "met", "**missed**", or "not measured" without a verdict.
std::string Verdict(std::optional<bool> met);
// One verdict when idle and load agree or load has none, else one for each.
std::string Verdicts(bool idle, std::optional<bool> load);
// One number through a printf format.
std::string Fmt(const char* format, double v);
// 1234567 as "1,234,567".
std::string Count(uint64_t n);

// The width errors and frame periods, idle and under load, and the busy
// phase's width errors beside its bare and serialised spins, for the chart.
std::vector<Panel> HistogramPanels(const Figures& f);

}  // namespace bench
