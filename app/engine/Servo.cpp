#include "app/engine/Servo.h"

#include <QStringList>
#include <charconv>
#include <chrono>

#include "app/engine/Message.h"
#include "app/engine/Pulse.h"

namespace {

constexpr double kSnapMs = 1e-9;

template <class T>
QString Pair(const std::array<T, kChannels>& values, QString (*format)(const T&)) {
  return format(values[0]) + QLatin1Char('/') + format(values[1]);
}

QString Ms(const double& ms) {
  return QString::fromStdString(FormatMs(ms));
}
QString Range(const WidthRange& r) {
  return Ms(r.min) + QLatin1Char('-') + Ms(r.max);
}

}  // namespace

std::string FormatMs(double ms) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, ms).ptr;
  return std::string(buffer, end);
}

ServoControl::ServoControl(Sink sink, platform::RateLimiter limiter)
    : sink_(std::move(sink)), limiter_(std::move(limiter)) {}

platform::RateLimiter ServoControl::DefaultLimiter() {
  // A client in the wrong units clamps every message: a few lines, then one
  // a second that counts the rest.
  return platform::RateLimiter(5, std::chrono::seconds(1));
}

void ServoControl::Configure(const ServoOptions& options) {
  options_ = options;
  started_ = false;
}

double ServoControl::Home(int channel) const {
  const auto c = static_cast<size_t>(channel);
  return options_.home ? (*options_.home)[c] : kDefaultWidths[c];
}

double ServoControl::Clamp(int channel, double widthMs) const {
  // Without limits a ramp still runs only where a frame can wait.
  WidthRange range{0, kMaxWaitMs};
  if (options_.limits) range = (*options_.limits)[static_cast<size_t>(channel)];
  if (!(widthMs >= range.min)) return range.min;
  if (widthMs > range.max) return range.max;
  return widthMs;
}

void ServoControl::ReportClamps(const TPulseSettings& before, const TPulseSettings& after,
                                bool complete) {
  // Widths of a text too short to count are never pulsed.
  if (!options_.limits || !after.DataValid) return;
  // A message that failed part-way set only the widths it changed.
  const auto set = [&](double was, double now) { return complete || !(was == now); };
  const auto check = [&](int channel, bool next, double was, double now) {
    if (set(was, now) && Clamp(channel, now) != now) Report(channel, next, now);
  };
  check(0, false, before.PulseWidth1, after.PulseWidth1);
  check(1, false, before.PulseWidth2, after.PulseWidth2);
  if (complete && after.NextPending) {
    check(0, true, before.NextPulseWidth1, after.NextPulseWidth1);
    check(1, true, before.NextPulseWidth2, after.NextPulseWidth2);
  }
}

void ServoControl::Report(int channel, bool next, double value) {
  if (!limiter_.Allow() || !sink_) return;
  const WidthRange& range = (*options_.limits)[static_cast<size_t>(channel)];
  std::string line = "tivalo-server: Kanal " + std::to_string(channel + 1) +
                     (next ? ", nächstes Paar" : "") + ": " + FormatMs(value) +
                     " ms begrenzt auf " + FormatMs(Clamp(channel, value)) + " ms (--limits " +
                     FormatMs(range.min) + "-" + FormatMs(range.max) + ")" + limiter_.LeftOutNote();
  sink_(line);
}

void ServoControl::Frame(double& width1, double& width2) {
  double* widths[kChannels] = {&width1, &width2};
  for (size_t c = 0; c < kChannels; ++c) {
    const double target = Clamp(static_cast<int>(c), *widths[c]);
    double& pulsed = pulsed_[c];
    if (!options_.speed || !started_) {
      pulsed = target;
    } else {
      // Never past the target, and onto it exactly: a rest smaller than a
      // picosecond over the step is rounding, not another frame.
      const double step = (*options_.speed)[c] * kFrameIntervalMs / 1000.0 + kSnapMs;
      if (target - pulsed > step) {
        pulsed += step - kSnapMs;
      } else if (pulsed - target > step) {
        pulsed -= step - kSnapMs;
      } else {
        pulsed = target;
      }
    }
    *widths[c] = pulsed;
  }
  started_ = true;
}

std::optional<std::array<double, kChannels>> ServoControl::Pulsed() const {
  if (!started_) return std::nullopt;
  return pulsed_;
}

QString ServoControl::Summary() const {
  QStringList parts;
  if (options_.limits) {
    parts << QStringLiteral("Grenzen %1 ms").arg(Pair<WidthRange>(*options_.limits, Range));
  }
  if (options_.speed) {
    parts << QStringLiteral("höchstens %1 ms/s").arg(Pair<double>(*options_.speed, Ms));
  }
  if (options_.home) {
    parts << QStringLiteral("Grundstellung %1 ms").arg(Pair<double>(*options_.home, Ms));
  }
  if (options_.idleAction == IdleAction::Home) {
    parts << QStringLiteral("ohne Nachricht in Grundstellung");
  }
  return parts.join(QStringLiteral(", "));
}
