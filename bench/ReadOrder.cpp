/*
 * Turns the runs of the order phase into table rows, one block of rows for each counter read. A
 * block looks up four runs, with the set-up before or after the edge, idle or busy. A run that is
 * missing travels on as a null pointer, which ends as a dash in a cell and as an empty optional in
 * a verdict. Costs and targets rest on the runs with the set-up before the edge; the others serve
 * as reference and as the numerator of the ratio.
 */
#include "bench/ReadOrder.h"

#include <optional>

#include "bench/Analysis.h"

namespace bench {
namespace {

// A run without errors counts as absent, so callers can summarize whatever they get. The pointer
// leads into r.runs and holds only while that vector is unchanged.
const OrderRun* Find(const OrderRuns& r, SetUp setUp, TSC::CounterRead read, bool busy) {
  for (const OrderRun& run : r.runs) {
    if (run.setUp == setUp && run.read == read && run.busy == busy && !run.errorsUs.empty()) {
      return &run;
    }
  }
  return nullptr;
}

std::string Errors(const OrderRun* run) {
  if (!run) return "–";
  const Summary s = Summarize(run->errorsUs);
  return Fmt("%.1f", s.min) + " / " + Fmt("%.1f", s.median) + " / " + Fmt("%.1f", s.p99) + " / " +
         Fmt("%.1f", s.max);
}

std::string Cost(const OrderRun* run, double OrderRun::*cost) {
  return run ? Fmt("%.2f", run->*cost) : "–";
}

}  // namespace

std::vector<Row> OrderRows(const OrderRuns& r) {
  std::vector<Row> rows;
  if (!r.busyFailure.empty()) rows.push_back({"Busy runs: not measured", "", "–", "", r.busyFailure});
  for (const TSC::CounterRead read : {TSC::CounterRead::Cpuid, TSC::CounterRead::Fenced}) {
    const bool cpuid = read == TSC::CounterRead::Cpuid;
    const std::string name = cpuid ? "CPUID read" : "fenced read (`--counter-read fenced`)";
    // Index 0 is idle and 1 is busy, the order of the table's columns; the lambdas below rely on
    // it.
    const OrderRun* before[] = {Find(r, SetUp::BeforeTheEdge, read, false),
                                Find(r, SetUp::BeforeTheEdge, read, true)};
    const OrderRun* after[] = {Find(r, SetUp::AfterTheEdge, read, false),
                               Find(r, SetUp::AfterTheEdge, read, true)};
    // One of the two is enough for a full block, with dashes for the other. With neither, the runs
    // after the edge are left out too, since costs and verdicts have no source.
    if (!before[0] && !before[1]) {
      rows.push_back({name + ": not measured", "–", "–", "", cpuid ? "" : r.fencedFailure});
      continue;
    }
    const auto cost = [&](const std::string& measure, double OrderRun::*figure) {
      rows.push_back({name + ": " + measure, Cost(before[0], figure), Cost(before[1], figure),
                      "", ""});
    };
    cost("R, one read, median (µs)", &OrderRun::readUs);
    cost("S, one measurement's set-up (21 reads), median (µs)", &OrderRun::setupUs);
    cost("one port write, median (µs)", &OrderRun::writeUs);

    // The targets hold at real-time priority; at normal priority the
    // scheduler's share of the error is the machine's, not the order's.
    const auto met = [&](const OrderRun* run) -> std::optional<bool> {
      // Each run is held to its own costs: with R at 20 µs and a write at 1 µs, the CPUID median
      // may reach 21 µs and the 99th percentile 60 µs. The fenced limits are fixed.
      if (!run || !r.realtime) return std::nullopt;
      const Summary s = Summarize(run->errorsUs);
      if (cpuid) return s.median <= run->readUs + run->writeUs && s.p99 <= 3 * run->readUs;
      return s.median <= 2.0 && s.p99 <= 10.0;
    };
    const auto verdicts = [](std::optional<bool> idle, std::optional<bool> busy) {
      // Verdicts needs a plain bool for idle, so a missing idle verdict hides a busy one.
      if (!idle) return Verdict(std::nullopt);
      return Verdicts(*idle, busy);
    };
    rows.push_back({name + ": width error, set-up before the edge: min / median / p99 / max (µs)",
                    Errors(before[0]), Errors(before[1]),
                    cpuid ? "median ≤ R + one write, p99 ≤ 3 R, at real-time priority"
                          : "median ≤ 2 µs, p99 ≤ 10 µs, at real-time priority",
                    verdicts(met(before[0]), met(before[1]))});
    rows.push_back({name + ": width error, set-up after the edge (the former order, for "
                           "reference): min / median / p99 / max (µs)",
                    Errors(after[0]), Errors(after[1]), "", ""});
    const auto ratio = [&](int i) -> std::optional<double> {
      if (!before[i] || !after[i]) return std::nullopt;
      const double present = Summarize(before[i]->errorsUs).median;
      // Errors are differences and can be zero or negative, where a ratio would mean nothing.
      // Otherwise 42 µs after against 2 µs before gives 21.
      if (present <= 0) return std::nullopt;
      return Summarize(after[i]->errorsUs).median / present;
    };
    const auto ratioText = [&](int i) {
      const auto v = ratio(i);
      return v ? Fmt("%.1f ×", *v) : std::string("–");
    };
    Row gain{name + ": median error, former order ÷ set-up before the edge", ratioText(0),
             ratioText(1), "", ""};
    if (cpuid) {
      gain.target = "≥ 10 × where a read is slow (R > 1 µs)";
      const auto slowMet = [&](int i) -> std::optional<bool> {
        // The null check must precede the reads of the run. At R of 1 µs or less the ratio is
        // still shown, but not judged.
        if (!before[i] || before[i]->readUs <= 1.0 || !ratio(i)) return std::nullopt;
        return *ratio(i) >= 10;
      };
      gain.result = slowMet(0) ? Verdicts(*slowMet(0), slowMet(1)) : Verdict(std::nullopt);
    }
    rows.push_back(gain);
  }
  return rows;
}

}  // namespace bench
