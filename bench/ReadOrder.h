#pragma once
// A pulse's measurement set up before its rising edge, as the program does,
// against the same set-up after the edge, with either counter read, idle and
// beside busy programs: the width error that is left, beside what one read
// (R) and one set-up (S) cost in the same minutes.
#include <string>
#include <vector>

#include "bench/Report.h"
#include "timing/TSC.h"

namespace bench {

enum class SetUp { BeforeTheEdge, AfterTheEdge };

struct OrderRun {
  SetUp setUp = SetUp::BeforeTheEdge;
  TSC::CounterRead read = TSC::CounterRead::Cpuid;
  bool busy = false;
  std::vector<double> errorsUs;  // per pulse: as recorded minus as asked
  double readUs = 0, setupUs = 0, writeUs = 0;  // medians: R, S and one port write
};

struct OrderRuns {
  bool realtime = false;  // the frames' thread ran at SCHED_FIFO
  int busyPrograms = 0;
  std::string busyFailure;   // why the busy runs are missing
  std::string fencedFailure;  // why the fenced runs are missing
  std::vector<OrderRun> runs;
};

// Rows for each read: the error with the set-up before and after the edge,
// idle in the first column and busy in the second, the ratio of the two
// orders, and the targets.
std::vector<Row> OrderRows(const OrderRuns& r);

}  // namespace bench
