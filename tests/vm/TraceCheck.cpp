/*
 * Turns the emulator's log into a list of register writes and judges one program run on that list.
 * ParseTrace joins the two log lines of each write and throws when they do not match. CheckRun and
 * CheckServoRun both cut out the run with Bracket, split its data writes into frames, compare
 * those with the expectation and let RegistersAround judge the port's other registers. They
 * collect what they find as text in a Result instead of throwing. When Bracket finds no markers or
 * no data, they return early with faults and an empty summary.
 */
#include "TraceCheck.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vmtrace {
namespace {

constexpr std::string_view kRegionEvent = "memory_region_ops_write ";
constexpr std::string_view kPortEvent = "parallel_ioport_write ";
constexpr uint32_t kPortSpan = 8;  // registers of one port, from its base

// The arguments pass through C varargs, so strings must come in as c_str() and each type must
// match its conversion. Text beyond 1023 characters is cut off.
std::string Format(const char* format, auto... args) {
  char text[1024];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// "1234@1797326788.020459:event ..." gives 1797326788.020459.
double TimeStamp(const std::string& line, size_t eventAt) {
  const size_t at = line.find('@');
  // An '@' after the event name is part of the event's own text, not a time stamp.
  if (at == std::string::npos || at > eventAt) return 0;
  return std::strtod(line.c_str() + at + 1, nullptr);
}

// Gives up to four values in decimal, fewer at the end of the data: 5,4,6 when a frame lacks its
// last write.
std::string FrameText(const std::vector<RegisterWrite>& data, size_t from) {
  std::string text;
  for (size_t i = from; i < data.size() && i < from + 4; ++i) {
    text += (text.empty() ? "" : ",") + std::to_string(data[i].value);
  }
  return text;
}

std::string BaseList(const std::vector<int>& bases) {
  std::string text;
  for (int b : bases) text += (text.empty() ? "" : ",") + std::to_string(b);
  return text;
}

}  // namespace

// A region write waits in region until the port line that confirms it arrives, and is added to the
// list only then. Lines with neither event are skipped and leave the waiting write as it is.
std::vector<RegisterWrite> ParseTrace(std::istream& log) {
  std::vector<RegisterWrite> writes;
  std::optional<RegisterWrite> region;
  std::string line;
  size_t number = 0;
  while (std::getline(log, line)) {
    ++number;
    const size_t regionAt = line.find(kRegionEvent);
    const size_t portAt = line.find(kPortEvent);
    if (regionAt != std::string::npos) {
      // Other devices, such as the serial port, log region writes too. They are passed over before
      // the pairing check, so they neither count as a second region write nor disturb a waiting
      // one.
      if (line.find("name 'parallel'") == std::string::npos) continue;
      if (region) throw std::runtime_error(Format("line %zu: two region writes in a row", number));
      uint64_t address = 0;
      uint64_t value = 0;
      const size_t fields = line.find(" addr ", regionAt);
      if (fields == std::string::npos ||
          std::sscanf(line.c_str() + fields, " addr 0x%" SCNx64 " value 0x%" SCNx64, &address,
                      &value) != 2) {
        throw std::runtime_error(Format("line %zu: unreadable region write", number));
      }
      // Only the low byte of the value is kept. The port line's full value must equal it below, so
      // a port line with a wider value does not pair.
      region = RegisterWrite{TimeStamp(line, regionAt), static_cast<uint32_t>(address),
                             static_cast<uint8_t>(value)};
    } else if (portAt != std::string::npos) {
      unsigned reg = 0;
      unsigned value = 0;
      // The bracket closes the register's name, so the search lands on the fields behind it.
      const size_t fields = line.find("] addr ", portAt);
      if (fields == std::string::npos ||
          std::sscanf(line.c_str() + fields, "] addr 0x%x val 0x%x", &reg, &value) != 2) {
        throw std::runtime_error(Format("line %zu: unreadable port write", number));
      }
      // The remainder is the register's offset from the port's base: 0x37A % 8 is 2. This relies
      // on port bases being multiples of 8.
      if (!region || (region->address % kPortSpan) != reg || region->value != value) {
        throw std::runtime_error(
            Format("line %zu: port write without its region write", number));
      }
      // The region line's record is kept because it has the full address. Clearing region makes a
      // second port line without its own region line fail.
      writes.push_back(*region);
      region.reset();
    }
  }
  if (region) throw std::runtime_error("the log ends after a region write");
  return writes;
}

namespace {

// The writes between a run's markers, sorted by where they went.
struct Bracketed {
  size_t begin = 0, end = 0;      // the markers' indices in writes
  std::vector<RegisterWrite> data;
  std::vector<size_t> dataAt;     // index in writes of each data write
  std::vector<size_t> registers;  // other registers of the port under test
  size_t foreign = 0;             // writes to other ports
};

// Nothing when the markers are missing or no data write lies between them;
// the fault is then noted.
std::optional<Bracketed> Bracket(const std::vector<RegisterWrite>& writes, uint32_t port, int run,
                                 Result& result) {
  auto fault = [&result](std::string text) { result.faults.push_back(std::move(text)); };
  // Run 1 lies between the bytes 0xA1 and 0xA2.
  const auto marker = [](int n) { return static_cast<uint8_t>(kMarkerBase + n); };
  // Gives the index of the first match on the data register, or writes.size() when there is none.
  const auto find = [&](uint8_t value, size_t from) {
    for (size_t i = from; i < writes.size(); ++i) {
      if (writes[i].address == port && writes[i].value == value) return i;
    }
    return writes.size();
  };
  Bracketed b;
  b.begin = find(marker(run), 0);
  // The search starts behind the start marker, so an equal byte from before the run is not taken
  // for its end. The first match ends the run, so the program's own data must not contain that
  // byte.
  b.end = b.begin < writes.size() ? find(marker(run + 1), b.begin + 1) : writes.size();
  if (b.begin == writes.size() || b.end == writes.size()) {
    fault(Format("run %d: its markers 0x%X and 0x%X are not both on the trace", run, marker(run),
                 marker(run + 1)));
    return std::nullopt;
  }
  for (size_t i = b.begin + 1; i < b.end; ++i) {
    const RegisterWrite& w = writes[i];
    if (w.address == port) {
      b.data.push_back(w);
      // Kept in step with data, so that RegistersAround can compare positions in the whole trace.
      b.dataAt.push_back(i);
    } else if (w.address > port && w.address < port + kPortSpan) {
      // The base itself is the data register and was handled above. For 0x378 this leaves 0x379 to
      // 0x37F.
      b.registers.push_back(i);
    } else {
      // The first three are named one by one; with more than three, the total follows as one more
      // fault, so a flood of them does not bury the rest.
      if (b.foreign++ < 3) {
        fault(Format("run %d: 0x%02X written to 0x%X, a register of another port", run, w.value,
                     w.address));
      }
    }
  }
  if (b.foreign > 3) fault(Format("run %d: %zu writes to other ports in all", run, b.foreign));
  // The callers and RegistersAround take front() and back() of the data without a check, so an
  // empty run must stop here.
  if (b.data.empty()) {
    fault(Format("run %d: no frame on the data register", run));
    return std::nullopt;
  }
  return b;
}

// Other registers of the port may be written while the program claims and
// releases it, never between its frames. Gives the writes before and after.
std::pair<size_t, size_t> RegistersAround(const std::vector<RegisterWrite>& writes,
                                          const Bracketed& b, int run, Result& result) {
  size_t before = 0;
  size_t after = 0;
  for (size_t i : b.registers) {
    // A write is either a data write or one of these, so the indices are never equal. Whatever is
    // neither before the first data write nor after the last lies between frames or inside one.
    if (i < b.dataAt.front()) {
      ++before;
    } else if (i > b.dataAt.back()) {
      ++after;
    } else {
      result.faults.push_back(Format("run %d: 0x%02X written to register 0x%X between frames",
                                     run, writes[i].value, writes[i].address));
    }
  }
  return {before, after};
}

}  // namespace

Result CheckRun(const std::vector<RegisterWrite>& writes, uint32_t port,
                const Expectation& expected) {
  Result result;
  auto fault = [&result](std::string text) { result.faults.push_back(std::move(text)); };
  const std::optional<Bracketed> bracketed = Bracket(writes, port, expected.run, result);
  if (!bracketed) return result;
  const std::vector<RegisterWrite>& data = bracketed->data;
  const size_t begin = bracketed->begin;
  const size_t end = bracketed->end;
  const size_t foreign = bracketed->foreign;

  // Whole frames only, and their bases in the order expected.
  std::vector<int> bases;
  std::vector<size_t> framesPerBase;
  for (size_t i = 0; i < data.size(); i += 4) {
    // The second write of a frame is the base itself: in 5,4,6,4 it is 4, and the others must be
    // 4+1, 4+2 and 4. The casts let the sums wrap at 255 as the written bytes do. With no second
    // write the 0 does not matter, since whole is then false.
    const uint8_t b = i + 1 < data.size() ? data[i + 1].value : 0;
    const bool whole = i + 3 < data.size() && data[i].value == static_cast<uint8_t>(b + 1) &&
                       data[i + 2].value == static_cast<uint8_t>(b + 2) && data[i + 3].value == b;
    // Reading stops at the first broken frame, because the groups of four behind it would be out
    // of step and each could be reported as well.
    if (!whole) {
      fault(Format("run %d: data writes %zu to %zu of %zu are %s, not a whole frame (base+1, "
                   "base, base+2, base)",
                   expected.run, i + 1, std::min(i + 4, data.size()), data.size(),
                   FrameText(data, i).c_str()));
      break;
    }
    // Neighbouring frames with the same base share one entry, so two frames of 4 and three of 5
    // give bases 4,5 and counts 2,3. A base that comes back later gets a new entry and so breaks
    // the expected order.
    if (bases.empty() || bases.back() != b) {
      bases.push_back(b);
      framesPerBase.push_back(0);
    }
    ++framesPerBase.back();
  }
  // Compared only while there is no fault at all. After a broken frame the list of bases is
  // incomplete, and a mismatch would just repeat the first fault.
  if (result.faults.empty() && bases != expected.bases) {
    fault(Format("run %d: the frames' bases are %s, expected %s", expected.run,
                 BaseList(bases).c_str(), BaseList(expected.bases).c_str()));
  }

  const auto [before, after] = RegistersAround(writes, *bracketed, expected.run, result);

  std::string frames = bases.empty() ? "no whole frame" : "";
  for (size_t k = 0; k < bases.size(); ++k) {
    const int b = bases[k];
    // The mask shows the bytes as they were written when base+1 or base+2 passes 255.
    frames += Format("%s%zu frames %d,%d,%d,%d", k == 0 ? "" : " then ", framesPerBase[k],
                     (b + 1) & 0xFF, b, (b + 2) & 0xFF, b);
  }
  // The summary is written for a run with faults too. Bracket has made sure that data is not
  // empty.
  result.summary = Format(
      "run %d on 0x%X: %zu data writes: %s; the first %.2f s after the start marker, the "
      "last %.2f s before the end marker; data register left at 0x%02X; other registers of "
      "the port: %zu writes before the first frame, %zu after the last, none between; other "
      "ports: %zu writes",
      expected.run, port, data.size(), frames.c_str(), data.front().time - writes[begin].time,
      writes[end].time - data.back().time, data.back().value, before, after, foreign);
  return result;
}

namespace {

// One servo frame as the trace shows it.
struct ServoFrame {
  size_t first = 0;             // index in the run's data writes
  std::vector<uint8_t> bytes;   // the rising write first
  std::vector<double> fallMs;   // per servo, from the rising write
  std::vector<int> fallWrite;   // per servo, which write lowered it (from 1)
};

std::string Bytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) text += Format("%s%02X", text.empty() ? "" : ",", b);
  return text;
}

// %g drops trailing zeros, so 2.0 shows as 2 and 1.45 stays 1.45.
std::string Widths(const std::vector<double>& widths) {
  std::string text;
  for (double w : widths) text += Format("%s%g", text.empty() ? "" : "/", w);
  return text;
}

// No line falls before one of a smaller width, equal widths fall together;
// exact: also every distinct width in a write of its own.
bool FallsFor(const ServoFrame& f, const std::vector<double>& widths, bool exact) {
  // Both loops cover all servos, so each pair is seen in both orders and testing one direction is
  // enough. If widths 0.9 and 1.0 both fall in write 1, the frame passes normally, as 1 > 1 is
  // false, but fails with exact, as 1 >= 1 is true.
  for (size_t j = 0; j < widths.size(); ++j) {
    for (size_t k = 0; k < widths.size(); ++k) {
      const int a = f.fallWrite[j];
      const int b = f.fallWrite[k];
      if (widths[j] == widths[k] && a != b) return false;
      if (widths[j] < widths[k] && (exact ? a >= b : a > b)) return false;
    }
  }
  return true;
}

// Sorts its own copy. For an even count it takes the lower of the two middle values: index 1 of
// four. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

}  // namespace

// Works in three passes: cut the data writes into frames, assign each frame to an expected set,
// then compare the median widths. A fault in the first pass leaves the second nothing to do, while
// the medians and the summary still use whatever was gathered.
Result CheckServoRun(const std::vector<RegisterWrite>& writes, uint32_t port,
                     const ServoExpectation& expected) {
  Result result;
  const int run = expected.run;
  auto fault = [&result](std::string text) { result.faults.push_back(std::move(text)); };
  // The servos are the low lines of one eight-bit register, so at most eight fit the mask built
  // below. The first set gives the number that the others must match.
  if (expected.sets.empty() || expected.sets.front().widthsMs.empty() ||
      expected.sets.front().widthsMs.size() > 8) {
    fault(Format("run %d: no servo widths to expect", run));
    return result;
  }
  const size_t servos = expected.sets.front().widthsMs.size();
  for (const ServoSet& set : expected.sets) {
    if (set.widthsMs.size() != servos) {
      fault(Format("run %d: the expected sets name different numbers of servos", run));
      return result;
    }
  }
  const std::optional<Bracketed> bracketed = Bracket(writes, port, run, result);
  if (!bracketed) return result;
  // Writes to other ports are faults of their own; the frames are still read.
  const size_t earlier = result.faults.size();
  // True as long as no fault has been added since Bracket returned.
  const auto whole = [&] { return result.faults.size() == earlier; };
  const std::vector<RegisterWrite>& data = bracketed->data;
  // Six servos give 0x3F, eight give 0xFF.
  const auto lines = static_cast<uint8_t>((1u << servos) - 1u);

  // Whole frames only: all servo lines up in one write, then only lines
  // going down, until all are down; the other lines never move.
  std::vector<ServoFrame> frames;
  // The loop has no step of its own: i moves to k, the write behind the frame, once the frame is
  // complete.
  for (size_t i = 0; i < data.size() && whole();) {
    ServoFrame f;
    f.first = i;
    f.fallMs.assign(servos, 0);
    f.fallWrite.assign(servos, 0);
    const uint8_t rise = data[i].value;
    f.bytes.push_back(rise);
    if ((rise & lines) != lines) {
      fault(Format("run %d: data write %zu of %zu is %02X, not all %zu servo lines rising", run,
                   i + 1, data.size(), rise, servos));
      break;
    }
    uint8_t up = lines;
    size_t k = i + 1;
    for (; k < data.size() && up != 0; ++k) {
      const uint8_t b = data[k].value;
      f.bytes.push_back(b);
      const auto now = static_cast<uint8_t>(b & lines);
      // The first rule broken names the fault. With up at 0xFB a write of 0xBF has bit 0x04 set
      // again, which raises a line; a second 0xFB would lower none.
      const char* wrong = (b & ~lines) != (rise & ~lines) ? "moves a line that is no servo's"
                          : (now & ~up) != 0            ? "raises a line mid-frame"
                          : now == up                   ? "lowers no line"
                                                        : nullptr;
      if (wrong) {
        fault(Format("run %d: the frame from data write %zu is %s: write %zu %s", run, i + 1,
                     Bytes(f.bytes).c_str(), k + 1, wrong));
        break;
      }
      // The lines that were up and now are not: from 0xFB to 0xBB that is 0x40, the seventh servo.
      // A write may lower several at once, and they then share its time and number.
      const auto fell = static_cast<uint8_t>(up & ~now);
      for (size_t s = 0; s < servos; ++s) {
        if (fell & (1u << s)) {
          f.fallMs[s] = (data[k].time - data[i].time) * 1e3;
          f.fallWrite[s] = static_cast<int>(k - i);
        }
      }
      up = now;
    }
    // The inner loop may have stopped on a fault; its half-read frame must not join the list.
    if (!whole()) break;
    if (up != 0) {
      fault(Format("run %d: the last frame, from data write %zu, is %s: cut short with lines "
                   "still up",
                   run, i + 1, Bytes(f.bytes).c_str()));
      break;
    }
    frames.push_back(std::move(f));
    i = k;
  }

  // Each frame for the set it falls in, the sets in the order expected.
  std::vector<std::vector<const ServoFrame*>> perSet(expected.sets.size());
  // Holds the first frame of each set that shows every distinct width apart. These pointers and
  // those in perSet refer into frames, which must not change from here on.
  std::vector<const ServoFrame*> shown(expected.sets.size(), nullptr);
  // The last byte has all servo lines low, so it shows just the other lines, which must equal the
  // base's bits. Base 0x40 with six servos rests at 0x40; base 4 with eight servos rests at 0, as
  // no other line is left.
  const auto fits = [&](const ServoFrame& f, size_t s, bool exact) {
    const ServoSet& set = expected.sets[s];
    const auto rest = static_cast<uint8_t>(set.base & ~lines);
    return f.bytes.back() == rest && FallsFor(f, set.widthsMs, exact);
  };
  size_t at = 0;
  for (size_t n = 0; n < frames.size() && whole(); ++n) {
    const ServoFrame& f = frames[n];
    // The current set is tried first and the position only moves forward, one set at a time. A
    // frame that fits both sets, such as one where all lines fall in a single write, therefore
    // stays with the current set.
    if (!fits(f, at, false)) {
      if (at + 1 < expected.sets.size() && fits(f, at + 1, false)) {
        ++at;
      } else {
        fault(Format("run %d: frame %zu (data write %zu) is %s, which does not fall in the "
                     "order of %s to rest at 0x%02X%s",
                     run, n + 1, f.first + 1, Bytes(f.bytes).c_str(),
                     Widths(expected.sets[at].widthsMs).c_str(), expected.sets[at].base & ~lines,
                     at + 1 < expected.sets.size()
                         ? (" nor of " + Widths(expected.sets[at + 1].widthsMs)).c_str()
                         : ""));
        break;
      }
    }
    perSet[at].push_back(&f);
    if (!shown[at] && fits(f, at, true)) shown[at] = &f;
  }
  // Skipped after a fault, since the frames behind it were not assigned and later sets would be
  // reported as missing without reason.
  if (whole()) {
    for (size_t s = 0; s < expected.sets.size(); ++s) {
      if (!shown[s]) {
        fault(Format("run %d: no frame shows %s with every distinct width in its own write", run,
                     Widths(expected.sets[s].widthsMs).c_str()));
      }
    }
  }

  // The trace's times are the host's, taken when the emulator carried out
  // the write; widths are judged only as far as the run allows.
  std::string widthText;
  for (size_t s = 0; s < expected.sets.size(); ++s) {
    // Median needs at least one value.
    if (perSet[s].empty()) continue;
    std::vector<double> medians;
    for (size_t k = 0; k < servos; ++k) {
      std::vector<double> falls;
      for (const ServoFrame* f : perSet[s]) falls.push_back(f->fallMs[k]);
      medians.push_back(Median(falls));
      const double asked = expected.sets[s].widthsMs[k];
      // The median keeps a few delayed writes from failing the run. With a slack of 0.5 ms, a
      // width of 0.9 ms measured as 1.8 ms is a fault.
      if (expected.widthSlackMs >= 0 && std::abs(medians.back() - asked) > expected.widthSlackMs) {
        fault(Format("run %d: servo %zu's median width is %.3f ms over %zu frames, asked %g ms",
                     run, k + 1, medians.back(), perSet[s].size(), asked));
      }
    }
    widthText += Format("%s%zu frames for %s, median widths ", widthText.empty() ? "" : "; then ",
                        perSet[s].size(), Widths(expected.sets[s].widthsMs).c_str());
    std::string m;
    for (double v : medians) m += Format("%s%.3f", m.empty() ? "" : "/", v);
    widthText += m + " ms";
  }

  const auto [before, after] = RegistersAround(writes, *bracketed, run, result);
  size_t most = 0;
  for (const ServoFrame& f : frames) most = std::max(most, f.bytes.size());
  std::string example = "none";
  // Stays at none when the last set has no frame with its widths apart.
  if (!shown.empty() && shown.back()) {
    const ServoFrame& f = *shown.back();
    example.clear();
    for (size_t k = 0; k < f.bytes.size(); ++k) {
      example += Format("%s%02X at %.3f ms", k == 0 ? "" : ", ", f.bytes[k],
                        (data[f.first + k].time - data[f.first].time) * 1e3);
    }
  }
  result.summary = Format(
      "run %d on 0x%X: %zu data writes in %zu servo frames of %zu servos, at most %zu writes a "
      "frame; %s; a whole frame of the last set: %s; data register left at 0x%02X; other "
      "registers of the port: %zu writes before the first frame, %zu after the last; other "
      "ports: %zu writes",
      run, port, data.size(), frames.size(), servos, most, widthText.c_str(), example.c_str(),
      data.back().value, before, after, bracketed->foreign);
  return result;
}

}  // namespace vmtrace
