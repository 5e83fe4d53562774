/*
 * Turns the text of the servo options into checked values, with nullopt as the answer to bad
 * syntax and to a value out of range alike. The per-channel parsers each give PerChannel a
 * function that reads one part; it splits the text at the slashes and fills the array. Numbers
 * pass through Number, which settles the syntax, so the parsers add only their own ranges.
 */
#include "app/cli/ServoText.h"

#include <QLocale>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Digits with an optional decimal point: the operator's text, never a
// client's, so no regional separator and no exponent.
std::optional<double> Number(const QString& text) {
  // A digit must stand on both sides of the point, so ".5" and "5." fail. No sign gets through
  // either, which is why callers accepting zero test only the upper bound.
  static const QRegularExpression form(QStringLiteral("^[0-9]{1,6}(\\.[0-9]{1,6})?$"));
  if (!form.match(text).hasMatch()) return std::nullopt;
  bool ok = false;
  const double value = QLocale::c().toDouble(text, &ok);
  if (!ok) return std::nullopt;
  return value;
}

// One value per channel, or one for them all; a list of another length
// could mean either end.
template <class T, class Parse>
std::optional<std::array<T, kMaxServos>> PerChannel(const QString& text, int channels,
                                                    Parse parse) {
  // Empty parts are kept: with two channels "1.5/" gives "1.5" and "", and the empty one fails in
  // parse.
  const QStringList parts = text.split(QLatin1Char('/'));
  if (parts.size() != 1 && parts.size() != channels) return std::nullopt;
  // Entries from channels upward keep their default value. channels must not exceed kMaxServos, as
  // the loop indexes the array unchecked.
  std::array<T, kMaxServos> values{};
  for (int i = 0; i < channels; ++i) {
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

std::optional<std::array<WidthRange, kMaxServos>> ParseLimits(const QString& text, int channels) {
  return PerChannel<WidthRange>(text, channels,
                                [](const QString& part) -> std::optional<WidthRange> {
                                  // The hyphen can separate because Number takes no sign:
                                  // "0.5-2.5" gives two ends, "-1-2" three parts and is refused.
                                  // Equal ends pass.
                                  const QStringList ends = part.split(QLatin1Char('-'));
                                  if (ends.size() != 2) return std::nullopt;
                                  const auto low = Width(ends[0]), high = Width(ends[1]);
                                  if (!low || !high || *low > *high) return std::nullopt;
                                  return WidthRange{*low, *high};
                                });
}

std::optional<ChannelValues> ParseSpeed(const QString& text, int channels) {
  return PerChannel<double>(text, channels, [](const QString& part) -> std::optional<double> {
    const auto value = Number(part);
    // Zero is refused here, though Number accepts it.
    if (!value || *value <= 0 || *value > kLargestSpeed) return std::nullopt;
    return value;
  });
}

std::optional<ChannelValues> ParseHome(const QString& text, int channels) {
  return PerChannel<double>(text, channels, Width);
}

std::optional<ChannelValues> ParseAccel(const QString& text, int channels) {
  return PerChannel<double>(text, channels, [](const QString& part) -> std::optional<double> {
    const auto value = Number(part);
    if (!value || *value <= 0 || *value > kLargestAccel) return std::nullopt;
    return value;
  });
}

std::optional<ChannelValues> ParseTrim(const QString& text, int channels) {
  return PerChannel<double>(text, channels, [](const QString& part) -> std::optional<double> {
    const bool negative = part.startsWith(QLatin1Char('-'));
    // The sign comes off first, so the limit applies to the magnitude: "-12" is checked as 12 and
    // returned as -12. "--5" leaves "-5", which Number refuses.
    const auto value = Number(negative ? part.mid(1) : part);
    if (!value || *value > kLargestTrimUs) return std::nullopt;
    return negative ? -*value : *value;
  });
}

std::optional<int> ParseServos(const QString& text) {
  // One digit from 1 to 9, so toInt cannot fail and only the upper bound remains to be checked.
  static const QRegularExpression form(QStringLiteral("^[1-9]$"));
  if (!form.match(text).hasMatch()) return std::nullopt;
  const int servos = text.toInt();
  if (servos > kMaxServos) return std::nullopt;
  return servos;
}

std::optional<double> ParseStagger(const QString& text) {
  const auto value = Number(text);
  if (!value || *value > kLargestStaggerUs) return std::nullopt;
  return value;
}

std::optional<IdleAction> ParseIdleAction(const QString& text) {
  if (text == QLatin1String("stop")) return IdleAction::Stop;
  if (text == QLatin1String("home")) return IdleAction::Home;
  return std::nullopt;
}
