// The main table and the table of the watched page: counter costs, pulse
// widths, frame timing, cyclictest, the load, memory; and the verdicts and
// numbers every table writes.
#include "bench/Report.h"

#include <QColor>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

#include "app/engine/Pulse.h"
#include "bench/ReportText.h"
#include "platform/Realtime.h"

namespace bench {
namespace {

// The number in brackets is how many samples stand behind the median. The load column depends on
// load costs having been sampled, which is asked separately from whether the load phase gave
// frames.
void CostRows(const Figures& f, std::vector<Row>& rows) {
  const Costs& idle = f.idleCosts;
  const Costs& load = f.loadCosts;
  const bool haveLoadCosts = f.HaveLoadCosts();
  rows.push_back({"One `ReadTSC` (R), median, timed right after frames",
                  Us(idle.readUs) + " (" + Count(idle.reads) + ")",
                  haveLoadCosts ? Us(load.readUs) + " (" + Count(load.reads) + ")" : LoadNone(f),
                  kNone, kNone});
  rows.push_back({"One `StartMeasurement`, the set-up cost S, median, timed right after frames",
                  Us(idle.startUs) + " (" + Count(idle.starts) + ")",
                  haveLoadCosts ? Us(load.startUs) + " (" + Count(load.starts) + ")" : LoadNone(f),
                  kNone, kNone});
}

// Shared by the measured and the unmeasured row, so that the label is the same in both cases.
constexpr const char* kServoRow =
    "Pulse width error with --limits 0.8-2.2/0.8-2.2 --speed 1/1, median / 99th percentile";

// The first column comes from the frames sent back to back, not from the idle frames on the timer,
// which get a row of their own further down. The load column comes from frames on the timer.
void PulseRows(const Figures& f, std::vector<Row>& rows) {
  const bool haveLoad = f.HaveLoad(), haveLoadCosts = f.HaveLoadCosts();
  const double R = f.idleCosts.readUs, loadR = f.loadCosts.readUs;
  const Summary dw = Summarize(f.direct.widthErrors);
  const Summary lw = Summarize(f.loaded.widthErrors);
  const Summary iw = Summarize(f.idle.widthErrors);
  rows.push_back(
      {"Pulses for the width error (frames)",
       Count(f.direct.widthErrors.size()) + " (" + Count(f.direct.frames.size()) + " back to back)",
       haveLoad ? Count(f.loaded.widthErrors.size()) + " (" + Count(f.loaded.frames.size()) +
                      " on `Timer1`)"
                : LoadNone(f),
       kNone, kNone});
  // The set-up comes before the edge: a pulse is its width, the overhead
  // subtracted from the wait (about one read) and part of the last read.
  const double medianLimit = 2 * R, loadMedianLimit = 2 * loadR;
  // Each column is held to its own R: 20 µs idle and 25 µs under load give limits of 40 and 50 µs.
  // Without load costs there is no second limit, and the verdict speaks for idle alone.
  const std::string medianMet =
      Verdicts(dw.median <= medianLimit,
               haveLoadCosts ? std::optional<bool>(lw.median <= loadMedianLimit) : std::nullopt);
  // These cells need loadR beside the error, so they hang on the load costs and not merely on the
  // load widths.
  const auto loadUsR = [&](double v) { return haveLoadCosts ? UsR(v, loadR) : LoadNone(f); };
  // The counter's calibrated rate against the wall clock: a rate read too high
  // would cut every pulse short.
  rows.push_back(
      {"Pulse width error, min", UsR(dw.min, R), loadUsR(lw.min),
       "≥ 0: no pulse shorter than its width",
       Verdicts(dw.min >= 0, haveLoad ? std::optional<bool>(lw.min >= 0) : std::nullopt)});
  rows.push_back({"Pulse width error, median", UsR(dw.median, R), loadUsR(lw.median),
                  "≤ 2R = " + Us(medianLimit) +
                      (haveLoadCosts ? " idle, " + Us(loadMedianLimit) + " under load" : ""),
                  medianMet});
  // This target sets load against idle, so nothing is judged without a load. An idle figure of 30
  // µs allows 35 µs under load.
  rows.push_back({"Pulse width error, 99th percentile", UsR(dw.p99, R), loadUsR(lw.p99),
                  "under load ≤ idle + 5 µs = " + Us(dw.p99 + 5),
                  haveLoad ? Verdict(lw.p99 <= dw.p99 + 5) : Verdict(std::nullopt)});
  rows.push_back({"Pulse width error, max", UsR(dw.max, R), loadUsR(lw.max), kNone, kNone});
  // These pulses follow a wait for the timer, unlike the back-to-back ones above. The row is for
  // comparison and carries no verdict.
  rows.push_back({"Pulse width error on idle `Timer1` frames, median / 99th percentile",
                  Us(iw.median) + " / " + Us(iw.p99), kNone, kNone, kNone});
  // Without servo pulses the row stays in the table as not measured, so that no verdict is drawn
  // from an empty list.
  if (f.servo.widthErrors.empty()) {
    rows.push_back({kServoRow, "not measured", kNone, kNone, Verdict(std::nullopt)});
  } else {
    const Summary sw = Summarize(f.servo.widthErrors);
    // Compared with the back-to-back pulses without limits and speed: if their median is 21 µs,
    // 21.5 µs is met and 22.5 µs is missed.
    rows.push_back({kServoRow,
                    Us(sw.median) + " / " + Us(sw.p99) + " (" + Count(f.servo.frames.size()) +
                        " back to back)",
                    kNone, "median ≤ the one without + 1 µs = " + Us(dw.median + 1),
                    Verdict(sw.median <= dw.median + 1)});
  }
}

// The idle frames start no later than twice what cyclictest sees, at the 99th
// percentile; nothing when cyclictest gave no such figure.
std::optional<bool> LatenessMet(const Figures& f) {
  if (!f.reference) return std::nullopt;
  const std::optional<double> refP99 = f.reference->PercentileUs(99);
  if (!refP99) return std::nullopt;
  // Lateness is kept in milliseconds and cyclictest's figure in microseconds, hence the factor.
  // With cyclictest at 60 µs the limit is 120 µs, and a lateness of 0.11 ms, or 110 µs, meets it.
  return Summarize(f.idle.grid.latenessMs).p99 * 1e3 <= 2 * *refP99;
}

// Judges the mean period in both columns but the lateness only when idle, as cyclictest ran beside
// the idle frames. The medians and maxima are there for reading only.
void FrameRows(const Figures& f, std::vector<Row>& rows) {
  const bool haveLoad = f.HaveLoad();
  const Summary ip = Summarize(f.idle.grid.periodMs);
  const Summary lp = Summarize(f.loaded.grid.periodMs);
  const Summary il = Summarize(f.idle.grid.latenessMs);
  const Summary ll = Summarize(f.loaded.grid.latenessMs);
  rows.push_back({"Frames on `Timer1` (ticks missed)",
                  Count(f.idle.frames.size()) + " (" +
                      Count(static_cast<uint64_t>(f.idle.grid.missedTicks)) + ")",
                  haveLoad ? Count(f.loaded.frames.size()) + " (" +
                                 Count(static_cast<uint64_t>(f.loaded.grid.missedTicks)) + ")"
                           : LoadNone(f),
                  kNone, kNone});
  // Held as a double so that the frequency in the target, 1000 / interval, keeps its fraction.
  const double interval = kFrameIntervalMs;
  // The absolute difference counts, so a mean that is 0.012 ms too short misses just as one that
  // is 0.012 ms too long.
  const std::string periodMet =
      Verdicts(std::fabs(f.idleMeanPeriodMs - interval) <= 0.01,
               haveLoad ? std::optional<bool>(std::fabs(f.loadMeanPeriodMs - interval) <= 0.01)
                        : std::nullopt);
  rows.push_back({"Frame period, mean", PeriodMs(f.idleMeanPeriodMs),
                  haveLoad ? PeriodMs(f.loadMeanPeriodMs) : LoadNone(f),
                  Fmt("%g ± 0.01 ms", interval) + Fmt(" (%.2f Hz)", 1000 / interval), periodMet});
  rows.push_back({"Frame period, median", PeriodMs(ip.median),
                  haveLoad ? PeriodMs(lp.median) : LoadNone(f), kNone, kNone});
  rows.push_back({"Frame-start lateness, median", LatenessUs(il.median),
                  haveLoad ? LatenessUs(ll.median) : LoadNone(f), kNone, kNone});
  // The figure is added only when cyclictest gave a 99th percentile. Without it the target stays
  // in words, and LatenessMet returns nothing for the same reason.
  std::string latenessTarget = "≤ 2 × cyclictest";
  if (f.reference && f.reference->PercentileUs(99)) {
    latenessTarget += Fmt(" = %.0f µs", 2 * *f.reference->PercentileUs(99));
  }
  rows.push_back({"Frame-start lateness, 99th percentile", LatenessUs(il.p99),
                  haveLoad ? LatenessUs(ll.p99) : LoadNone(f), latenessTarget,
                  Verdict(LatenessMet(f))});
  rows.push_back({"Frame-start lateness, max", LatenessUs(il.max),
                  haveLoad ? LatenessUs(ll.max) : LoadNone(f), kNone, kNone});
}

void ReferenceRows(const Figures& f, std::vector<Row>& rows) {
  // Without cyclictest one row gives the reason, and the ratio row is left out.
  if (!f.reference) {
    rows.push_back(
        {"cyclictest lateness", "not measured: " + f.referenceFailure, kNone, kNone, kNone});
    return;
  }
  const CyclictestHistogram& h = *f.reference;
  // A percentile that is missing is printed as lying over the histogram's end, not as zero. The
  // maximum is a separate figure, so it can be shown even when a percentile cannot.
  const std::optional<double> median = h.PercentileUs(50), p99 = h.PercentileUs(99);
  const std::optional<double> max = h.maxUs;
  // The histogram ends at one frame interval.
  const std::string beyond = "over " + std::to_string(kFrameIntervalMs * 1000);
  rows.push_back({"cyclictest lateness, median / 99th percentile / max (" + Count(h.Samples()) +
                      " wake-ups beside the idle frames)",
                  (median ? Fmt("%.0f", *median) : beyond) + " / " +
                      (p99 ? Fmt("%.0f", *p99) : beyond) + " / " +
                      (max ? Fmt("%.0f µs", *max) : "?"),
                  kNone, kNone, kNone});
  const double ourP99 = Summarize(f.idle.grid.latenessMs).p99;
  // The division is skipped when cyclictest's figure is zero. A lateness of 0.09 ms against 60 µs
  // gives 1.50. The verdict comes from the same function as the lateness row, so the two rows
  // agree.
  rows.push_back({"Ours ÷ cyclictest at the 99th percentile",
                  p99 && *p99 > 0 ? Fmt("%.2f ×", ourP99 * 1e3 / *p99) : kNone, kNone, "≤ 2 ×",
                  Verdict(LatenessMet(f))});
}

// Fills the load column only, since no messages are sent in the idle phase. The first row spells
// out why a load is missing.
void LoadRows(const Figures& f, std::vector<Row>& rows) {
  const bool measured = f.loadMeasured;
  const Summary lat = Summarize(f.latencies.carriedMs);
  const Summary own = Summarize(f.latencies.ownMs);
  rows.push_back(
      {"Valid messages sent / handled per second (" + std::to_string(f.clients) + " clients)",
       kNone,
       measured ? Fmt("%.1f", f.sentPerSecond) + " / " + Fmt("%.1f", f.validPerSecond)
                : "not measured: " + f.loadFailure,
       kNone, kNone});
  rows.push_back({"Invalid texts handled per second (reads that raised an error)", kNone,
                  measured ? Fmt("%.1f", f.invalidPerSecond) + " (" + Count(f.invalidReads) + ")"
                           : LoadNone(f),
                  kNone, kNone});
  // Stays empty when the load ran but no message was matched to a frame, so that an empty list
  // cannot pass as a latency of zero. The limit is strict: exactly two frame intervals is a miss.
  std::optional<bool> latencyMet;
  const double twoFrames = 2.0 * kFrameIntervalMs;
  if (measured && !f.latencies.carriedMs.empty()) latencyMet = lat.p99 < twoFrames;
  rows.push_back({"Message-to-frame latency, median", kNone,
                  measured ? Fmt("%.2f ms", lat.median) : LoadNone(f), kNone, kNone});
  rows.push_back({"Message-to-frame latency, 99th percentile", kNone,
                  measured ? Fmt("%.2f ms", lat.p99) : LoadNone(f),
                  Fmt("< 2 frame intervals = %g ms", twoFrames), Verdict(latencyMet)});
  // Counts only the frames in ownMs, a list kept apart from the carried latencies above. The unit
  // after the last number holds for both latencies.
  rows.push_back({"Frames pulsing a message's own widths: count, latency median / 99th percentile",
                  kNone,
                  measured ? Count(f.latencies.ownMs.size()) + ", " + Fmt("%.2f", own.median) +
                                 " / " + Fmt("%.2f ms", own.p99)
                           : LoadNone(f),
                  kNone, kNone});
}

void MemoryRows(const Figures& f, std::vector<Row>& rows) {
  // From KiB to decimal megabytes: 50,000 KiB is 51.2 MB. The limit of 60 MB therefore lies near
  // 58,594 KiB.
  const double peakMB = static_cast<double>(f.peakKiB) * 1024 / 1e6;
  rows.push_back({"Peak resident memory of the server process (whole run)", kNone,
                  Fmt("%.1f MB", peakMB), "< 60 MB", Verdict(peakMB < 60)});
}

}  // namespace

std::vector<Row> TableRows(const Figures& f) {
  std::vector<Row> rows;
  // The order of this list is the order of the table. The sections share one signature, and each
  // appends to the same rows, so a new section needs only a function of that form and a place
  // here.
  for (const auto section : {CostRows, PulseRows, FrameRows, ReferenceRows, LoadRows, MemoryRows}) {
    section(f, rows);
  }
  return rows;
}

std::vector<Row> WatchedTableRows(const Figures& plain, const Figures& watched) {
  std::vector<Row> rows;
  // The text comes as a function, so it is built only when that run has a load. Each column is
  // decided by its own run: one can show figures while the other gives its failure.
  const auto cell = [](const Figures& f, const std::function<std::string()>& shown) {
    return f.HaveLoad() ? shown()
                        : "not measured" + (f.loadFailure.empty() ? "" : ": " + f.loadFailure);
  };
  const Summary pw = Summarize(plain.loaded.widthErrors),
                ww = Summarize(watched.loaded.widthErrors);
  const Summary pl = Summarize(plain.latencies.carriedMs),
                wl = Summarize(watched.latencies.carriedMs);
  const Summary pg = Summarize(plain.loaded.grid.latenessMs);
  const Summary wg = Summarize(watched.loaded.grid.latenessMs);
  // A verdict that compares the two runs, or holds both to a limit, needs both loads; the cells do
  // not.
  const bool both = plain.HaveLoad() && watched.HaveLoad();
  rows.push_back({"Pulses for the width error (frames on `Timer1`)",
                  cell(plain, [&] { return Count(plain.loaded.widthErrors.size()); }),
                  cell(watched, [&] { return Count(watched.loaded.widthErrors.size()); }), kNone,
                  kNone});
  rows.push_back({"Pulse width error, median", cell(plain, [&] { return Us(pw.median); }),
                  cell(watched, [&] { return Us(ww.median); }), kNone, kNone});
  // No allowance is made here: a watched run that is worse by any amount misses.
  rows.push_back({"Pulse width error, 99th percentile", cell(plain, [&] { return Us(pw.p99); }),
                  cell(watched, [&] { return Us(ww.p99); }), "watched ≤ not watched",
                  both ? Verdict(ww.p99 <= pw.p99) : Verdict(std::nullopt)});
  rows.push_back({"Pulse width error, max", cell(plain, [&] { return Us(pw.max); }),
                  cell(watched, [&] { return Us(ww.max); }), kNone, kNone});
  rows.push_back({"Frame-start lateness, 99th percentile",
                  cell(plain, [&] { return LatenessUs(pg.p99); }),
                  cell(watched, [&] { return LatenessUs(wg.p99); }), kNone, kNone});
  rows.push_back({"Message-to-frame latency, median",
                  cell(plain, [&] { return Fmt("%.2f ms", pl.median); }),
                  cell(watched, [&] { return Fmt("%.2f ms", wl.median); }), kNone, kNone});
  // One verdict covers both runs, so it is missed when either of them reaches two frame intervals.
  rows.push_back({"Message-to-frame latency, 99th percentile",
                  cell(plain, [&] { return Fmt("%.2f ms", pl.p99); }),
                  cell(watched, [&] { return Fmt("%.2f ms", wl.p99); }),
                  Fmt("< 2 frame intervals = %g ms", 2.0 * kFrameIntervalMs),
                  both ? Verdict(pl.p99 < 2.0 * kFrameIntervalMs && wl.p99 < 2.0 * kFrameIntervalMs)
                       : Verdict(std::nullopt)});
  // The cell shows one decimal, so the check allows for rounding: 10.04 is shown as 10.0 and meets
  // the target. Only the watched run has to have a load.
  rows.push_back({"Updates pushed to the page per second", kNone,
                  cell(watched, [&] { return Fmt("%.1f", watched.pageUpdatesPerSecond); }), "≤ 10",
                  watched.HaveLoad() ? Verdict(watched.pageUpdatesPerSecond <= 10.05)
                                     : Verdict(std::nullopt)});
  return rows;
}

// The two names head the idle and load cells, whatever the caller puts in them. Cells go in as
// they are, so they must hold no vertical bar and no line break, which would end a cell or the row
// early.
std::string MarkdownTable(const std::vector<Row>& rows, const std::string& first,
                          const std::string& second) {
  std::string text = "| Measure | " + first + " | " + second +
                     " | Target | Result |\n"
                     "|---|---:|---:|---|---|\n";
  for (const Row& r : rows) {
    text += "| " + r.measure + " | " + r.idle + " | " + r.load + " | " + r.target + " | " +
            r.result + " |\n";
  }
  return text;
}

// An empty optional means that there was nothing to judge, which is kept apart from a miss. The
// miss is in bold so that it stands out in the table.
std::string Verdict(std::optional<bool> met) {
  if (!met) return "not measured";
  return *met ? "met" : "**missed**";
}

// Equal verdicts shrink to one word, and a missing load verdict leaves the idle one without a
// label. True and false give "idle met, under load" followed by the miss.
std::string Verdicts(bool idle, std::optional<bool> load) {
  if (!load || *load == idle) return Verdict(idle);
  return "idle " + Verdict(idle) + ", under load " + Verdict(load);
}

// The format must hold exactly one conversion, for a double. Text longer than 63 bytes is cut, not
// written past the buffer; a sign such as µ takes two bytes in UTF-8.
std::string Fmt(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

std::string Count(uint64_t n) {
  std::string digits = std::to_string(n);
  // Working from the right keeps the positions still to come valid after each insertion: 1234567
  // becomes 1234,567 and then 1,234,567. The index is signed, so that numbers of up to three
  // digits start at zero or below and skip the loop.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<std::size_t>(i), ",");
  }
  return digits;
}

}  // namespace bench
