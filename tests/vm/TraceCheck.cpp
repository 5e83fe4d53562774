#include "TraceCheck.h"

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace vmtrace {
namespace {

constexpr std::string_view kRegionEvent = "memory_region_ops_write ";
constexpr std::string_view kPortEvent = "parallel_ioport_write ";
constexpr uint32_t kPortSpan = 8;  // registers of one port, from its base

std::string Format(const char* format, auto... args) {
  char text[1024];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// "1234@1797326788.020459:event ..." gives 1797326788.020459.
double TimeStamp(const std::string& line, size_t eventAt) {
  const size_t at = line.find('@');
  if (at == std::string::npos || at > eventAt) return 0;
  return std::strtod(line.c_str() + at + 1, nullptr);
}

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
      region = RegisterWrite{TimeStamp(line, regionAt), static_cast<uint32_t>(address),
                             static_cast<uint8_t>(value)};
    } else if (portAt != std::string::npos) {
      unsigned reg = 0;
      unsigned value = 0;
      const size_t fields = line.find("] addr ", portAt);
      if (fields == std::string::npos ||
          std::sscanf(line.c_str() + fields, "] addr 0x%x val 0x%x", &reg, &value) != 2) {
        throw std::runtime_error(Format("line %zu: unreadable port write", number));
      }
      if (!region || (region->address % kPortSpan) != reg || region->value != value) {
        throw std::runtime_error(
            Format("line %zu: port write without its region write", number));
      }
      writes.push_back(*region);
      region.reset();
    }
  }
  if (region) throw std::runtime_error("the log ends after a region write");
  return writes;
}

Result CheckRun(const std::vector<RegisterWrite>& writes, uint32_t port,
                const Expectation& expected) {
  Result result;
  auto fault = [&result](std::string text) { result.faults.push_back(std::move(text)); };
  const auto marker = [](int n) { return static_cast<uint8_t>(kMarkerBase + n); };
  const auto find = [&](uint8_t value, size_t from) {
    for (size_t i = from; i < writes.size(); ++i) {
      if (writes[i].address == port && writes[i].value == value) return i;
    }
    return writes.size();
  };
  const size_t begin = find(marker(expected.run), 0);
  const size_t end = begin < writes.size() ? find(marker(expected.run + 1), begin + 1)
                                           : writes.size();
  if (begin == writes.size() || end == writes.size()) {
    fault(Format("run %d: its markers 0x%X and 0x%X are not both on the trace", expected.run,
                 marker(expected.run), marker(expected.run + 1)));
    return result;
  }

  std::vector<RegisterWrite> data;
  std::vector<size_t> dataAt;     // index in writes of each data write
  std::vector<size_t> registers;  // other registers of the port under test
  size_t foreign = 0;
  for (size_t i = begin + 1; i < end; ++i) {
    const RegisterWrite& w = writes[i];
    if (w.address == port) {
      data.push_back(w);
      dataAt.push_back(i);
    } else if (w.address > port && w.address < port + kPortSpan) {
      registers.push_back(i);
    } else {
      if (foreign++ < 3) {
        fault(Format("run %d: 0x%02X written to 0x%X, a register of another port", expected.run,
                     w.value, w.address));
      }
    }
  }
  if (foreign > 3) fault(Format("run %d: %zu writes to other ports in all", expected.run, foreign));
  if (data.empty()) {
    fault(Format("run %d: no frame on the data register", expected.run));
    return result;
  }

  // Whole frames only, and their bases in the order expected.
  std::vector<int> bases;
  std::vector<size_t> framesPerBase;
  for (size_t i = 0; i < data.size(); i += 4) {
    const uint8_t b = i + 1 < data.size() ? data[i + 1].value : 0;
    const bool whole = i + 3 < data.size() && data[i].value == static_cast<uint8_t>(b + 1) &&
                       data[i + 2].value == static_cast<uint8_t>(b + 2) && data[i + 3].value == b;
    if (!whole) {
      fault(Format("run %d: data writes %zu to %zu of %zu are %s, not a whole frame (base+1, "
                   "base, base+2, base)",
                   expected.run, i + 1, std::min(i + 4, data.size()), data.size(),
                   FrameText(data, i).c_str()));
      break;
    }
    if (bases.empty() || bases.back() != b) {
      bases.push_back(b);
      framesPerBase.push_back(0);
    }
    ++framesPerBase.back();
  }
  if (result.faults.empty() && bases != expected.bases) {
    fault(Format("run %d: the frames' bases are %s, expected %s", expected.run,
                 BaseList(bases).c_str(), BaseList(expected.bases).c_str()));
  }

  size_t before = 0;
  size_t after = 0;
  for (size_t i : registers) {
    if (i < dataAt.front()) {
      ++before;
    } else if (i > dataAt.back()) {
      ++after;
    } else {
      fault(Format("run %d: 0x%02X written to register 0x%X between frames", expected.run,
                   writes[i].value, writes[i].address));
    }
  }

  std::string frames = bases.empty() ? "no whole frame" : "";
  for (size_t k = 0; k < bases.size(); ++k) {
    const int b = bases[k];
    frames += Format("%s%zu frames %d,%d,%d,%d", k == 0 ? "" : " then ", framesPerBase[k],
                     (b + 1) & 0xFF, b, (b + 2) & 0xFF, b);
  }
  result.summary = Format(
      "run %d on 0x%X: %zu data writes: %s; the first %.2f s after the start marker, the "
      "last %.2f s before the end marker; data register left at 0x%02X; other registers of "
      "the port: %zu writes before the first frame, %zu after the last, none between; other "
      "ports: %zu writes",
      expected.run, port, data.size(), frames.c_str(), data.front().time - writes[begin].time,
      writes[end].time - data.back().time, data.back().value, before, after, foreign);
  return result;
}

}  // namespace vmtrace
