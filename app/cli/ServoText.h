#pragma once
// The servo options as the operator writes them.
#include <QString>
#include <array>
#include <optional>

#include "app/engine/Servo.h"

// "A/B/…", one value per channel for each of the channels, or one value
// for them all; numbers with a decimal point whatever the regional settings;
// nothing when the text is not such a value or is out of range.
std::optional<std::array<WidthRange, kMaxServos>> ParseLimits(const QString& text,
                                                              int channels = kChannels);
std::optional<ChannelValues> ParseSpeed(const QString& text, int channels = kChannels);
std::optional<ChannelValues> ParseHome(const QString& text, int channels = kChannels);
std::optional<ChannelValues> ParseAccel(const QString& text, int channels);
// Microseconds, a sign allowed: "-12/0/8.5".
std::optional<ChannelValues> ParseTrim(const QString& text, int channels);
// --servos: 1 to kMaxServos.
std::optional<int> ParseServos(const QString& text);
// --stagger: microseconds, 0 to kLargestStaggerUs.
std::optional<double> ParseStagger(const QString& text);
std::optional<IdleAction> ParseIdleAction(const QString& text);
