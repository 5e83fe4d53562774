#pragma once
// The servo options as the operator writes them.
#include <QString>
#include <array>
#include <optional>

#include "app/engine/Servo.h"

// "A/B" per channel or one value for both, numbers with a decimal point
// whatever the regional settings; nothing when the text is not such a value
// or is out of range.
std::optional<std::array<WidthRange, kChannels>> ParseLimits(const QString& text);
std::optional<std::array<double, kChannels>> ParseSpeed(const QString& text);
std::optional<std::array<double, kChannels>> ParseHome(const QString& text);
std::optional<IdleAction> ParseIdleAction(const QString& text);
