#pragma once
// How the report's tables write their cells; shared by the table files alone.
#include <string>

#include "bench/Report.h"

namespace bench {

inline std::string Us(double v) {
  return Fmt("%.1f µs", v);
}
// A figure also as a multiple of one counter read R.
inline std::string UsR(double v, double read) {
  return Us(v) + Fmt(" (%.2f R)", v / read);
}
inline std::string LatenessUs(double ms) {
  return Fmt("%.0f µs", ms * 1e3);
}
inline std::string PeriodMs(double ms) {
  return Fmt("%.4f ms", ms);
}

inline const std::string kNone = "–";

// What a load cell shows when there is nothing to compare.
inline std::string LoadNone(const Figures& f) {
  return f.HaveLoad() ? kNone : "not measured";
}

}  // namespace bench
