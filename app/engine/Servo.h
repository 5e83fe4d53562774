#pragma once
// What stands between the widths clients ask for and what the servos get:
// per channel a width range, a speed limit and a home position, all set by
// the operator on the command line (ServoText.h reads them) and all off by
// default. Without them the
// frames pulse exactly what `PulseSettings` holds.
#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "platform/RateLimiter.h"

struct TPulseSettings;

inline constexpr int kChannels = 2;

struct WidthRange {
  double min, max;  // milliseconds, min <= max
  bool operator==(const WidthRange&) const = default;
};

enum class IdleAction { Stop, Home };

struct ServoOptions {
  std::optional<std::array<WidthRange, kChannels>> limits{};  // --limits
  std::optional<std::array<double, kChannels>> speed{};       // --speed, ms per second
  std::optional<std::array<double, kChannels>> home{};        // --home, ms
  IdleAction idleAction = IdleAction::Stop;                   // --idle-action
  bool operator==(const ServoOptions&) const = default;
};

// A width, speed or limit as the options write it: "2.2", "0.8", "25".
std::string FormatMs(double ms);

// Widths and speeds the options accept.
inline constexpr double kLargestWidthMs = 25;
inline constexpr double kLargestSpeed = 1000;  // ms per second: 25 ms a frame

// The widths before the first valid message when no --home is given.
inline constexpr std::array<double, kChannels> kDefaultWidths = {1.5, 1.7};

class ServoControl {
 public:
  using Sink = std::function<void(const std::string& utf8Line)>;
  explicit ServoControl(Sink sink = nullptr, platform::RateLimiter limiter = DefaultLimiter());

  void Configure(const ServoOptions& options);
  const ServoOptions& Options() const { return options_; }
  // Whether frames go through Frame at all.
  bool Active() const { return options_.limits || options_.speed; }

  // The widths before the first valid message and, with the idle action
  // home, after the idle timeout.
  double Home(int channel) const;
  // The width pulsed for what a client asked: within the limits.
  double Clamp(int channel, double widthMs) const;

  // Called once a message has been taken, also when it failed part-way:
  // before is PulseSettings as it was, complete whether every field was
  // taken. One line for each width outside the limits that the message set,
  // through the rate bound.
  void ReportClamps(const TPulseSettings& before, const TPulseSettings& after, bool complete);

  // Once per frame, before its first write: turns the widths the frame is to
  // pulse into those within the limits and at most one speed step from the
  // last frame's. Allocates nothing.
  void Frame(double& width1, double& width2);
  // The widths of the last frame; nothing before the first.
  std::optional<std::array<double, kChannels>> Pulsed() const;

  // The window's line, empty without any setting.
  QString Summary() const;

  static platform::RateLimiter DefaultLimiter();

 private:
  void Report(int channel, bool next, double value);

  ServoOptions options_;
  Sink sink_;
  platform::RateLimiter limiter_;
  std::array<double, kChannels> pulsed_{};
  bool started_ = false;
};
