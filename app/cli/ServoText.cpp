#include "app/cli/ServoText.h"

#include <QLocale>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Digits with an optional decimal point: the operator's text, never a
// client's, so no regional separator and no exponent.
std::optional<double> Number(const QString& text) {
  static const QRegularExpression form(QStringLiteral("^[0-9]{1,6}(\\.[0-9]{1,6})?$"));
  if (!form.match(text).hasMatch()) return std::nullopt;
  bool ok = false;
  const double value = QLocale::c().toDouble(text, &ok);
  if (!ok) return std::nullopt;
  return value;
}

// "A/B" or one value for both channels.
template <class T, class Parse>
std::optional<std::array<T, kChannels>> PerChannel(const QString& text, Parse parse) {
  const QStringList parts = text.split(QLatin1Char('/'));
  if (parts.size() > kChannels) return std::nullopt;
  std::array<T, kChannels> values{};
  for (int i = 0; i < kChannels; ++i) {
    const auto value = parse(parts[parts.size() == 1 ? 0 : i]);
    if (!value) return std::nullopt;
    values[static_cast<size_t>(i)] = *value;
  }
  return values;
}

std::optional<double> Width(const QString& text) {
  const auto value = Number(text);
  if (!value || *value > kLargestWidthMs) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::array<WidthRange, kChannels>> ParseLimits(const QString& text) {
  return PerChannel<WidthRange>(text, [](const QString& part) -> std::optional<WidthRange> {
    const QStringList ends = part.split(QLatin1Char('-'));
    if (ends.size() != 2) return std::nullopt;
    const auto low = Width(ends[0]), high = Width(ends[1]);
    if (!low || !high || *low > *high) return std::nullopt;
    return WidthRange{*low, *high};
  });
}

std::optional<std::array<double, kChannels>> ParseSpeed(const QString& text) {
  return PerChannel<double>(text, [](const QString& part) -> std::optional<double> {
    const auto value = Number(part);
    if (!value || *value <= 0 || *value > kLargestSpeed) return std::nullopt;
    return value;
  });
}

std::optional<std::array<double, kChannels>> ParseHome(const QString& text) {
  return PerChannel<double>(text, Width);
}

std::optional<IdleAction> ParseIdleAction(const QString& text) {
  if (text == QLatin1String("stop")) return IdleAction::Stop;
  if (text == QLatin1String("home")) return IdleAction::Home;
  return std::nullopt;
}
