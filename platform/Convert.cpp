/*
 * Converts between text and numbers by fixed rules instead of the C library's. StrToInt parses in
 * one pass, while StrToExtended gathers a 64-bit mantissa and a decimal exponent that Scale
 * combines; StrToFloat adds the range check of ExtendedToDouble. Refused text is quoted unchanged
 * in the exception. The decimal separator is shared by the whole process, so text written by
 * FloatToStr may be refused by StrToFloat if the separator changes in between.
 */
#include "platform/Convert.h"

#include <QString>
#include <atomic>
#include <clocale>
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/Ansi.h"
#include "platform/Exceptions.h"

namespace platform {
namespace {

std::atomic<char> decimalSeparator{'.'};

int DecimalDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Powers of ten up to 10^27 are exact in a 64-bit mantissa, so everyday
// values come out of one correctly rounded multiplication or division.
constexpr long double kSmallPow10[] = {1e0L, 1e1L, 1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,
                                       1e8L, 1e9L, 1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L};
// 10^(16 * 2^i)
constexpr long double kBinaryPow10[] = {1e16L,  1e32L,   1e64L,   1e128L, 1e256L,
                                        1e512L, 1e1024L, 1e2048L, 1e4096L};

// 0 <= k < 8192; infinite beyond the long double range.
long double Pow10(int64_t k) {
  // The low four bits pick a small power, each higher bit one factor: 37 is 5 + 32, so 1e5 is
  // multiplied by 1e32.
  long double result = kSmallPow10[k & 15];
  k >>= 4;
  for (const long double p : kBinaryPow10) {
    if (k & 1) result *= p;
    k >>= 1;
  }
  return result;
}

// mantissa * 10^exponent in working precision; infinite when too large.
long double Scale(uint64_t mantissa, int64_t exponent) {
  // Zero comes first, or "0E4999" with further integer digits could end as infinity times zero or
  // as too large.
  if (mantissa == 0) return 0.0L;
  // Outside these bounds the result is infinite or rounds to zero whatever
  // the (at most 19-digit) mantissa.
  if (exponent > 5000) return HUGE_VALL;
  if (exponent < -5000) return 0.0L;
  long double value = static_cast<long double>(mantissa);
  if (exponent >= 0) return value * Pow10(exponent);
  int64_t k = -exponent;
  if (k > 4096) {
    // 10^k itself would overflow before the quotient comes back into range.
    value /= kBinaryPow10[8];
    // With k at most 5000, no more than 904 is left for the second division.
    k -= 4096;
  }
  return value / Pow10(k);
}

}  // namespace

[[noreturn]] void ThrowNoInteger(const std::string& text) {
  static const std::string tail = Utf8ToAnsi("' ist kein gültiger Integerwert");
  throw EConvertError("'" + text + tail);
}

[[noreturn]] void ThrowNoReal(const std::string& text) {
  static const std::string tail = Utf8ToAnsi("' ist kein gültiger Gleitkommawert");
  throw EConvertError("'" + text + tail);
}

int32_t StrToInt(const std::string& text) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  // The sign comes before the hex mark: "-$10" is -16.
  if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Catches empty text as well as a lone sign, "$" or "0x".
  if (i == n) ThrowNoInteger(text);

  if (hex) {
    uint32_t pattern = 0;
    int significant = 0;
    for (; i < n; ++i) {
      const int d = HexDigit(text[i]);
      if (d < 0) ThrowNoInteger(text);
      // Leading zeros do not count towards the eight digits, so "$0000000FF" is still 255.
      if (pattern == 0 && d == 0) continue;
      if (++significant > 8) ThrowNoInteger(text);
      pattern = pattern << 4 | static_cast<uint32_t>(d);
    }
    // Unsigned subtraction wraps: "$FFFFFFFF" gives -1 and "-$FFFFFFFF" gives 1.
    return static_cast<int32_t>(negative ? 0u - pattern : pattern);
  }

  // The negative side reaches one further, which admits "-2147483648".
  const uint64_t limit = negative ? 2147483648u : 2147483647u;
  uint64_t magnitude = 0;
  for (; i < n; ++i) {
    const int d = DecimalDigit(text[i]);
    if (d < 0) ThrowNoInteger(text);
    magnitude = magnitude * 10 + static_cast<uint64_t>(d);
    // Checked after each digit, so magnitude stays far below the 64-bit range however long the
    // text is.
    if (magnitude > limit) ThrowNoInteger(text);
  }
  const auto bits = static_cast<uint32_t>(magnitude);
  // Negated as unsigned, because 2147483648 has no positive int32_t to negate.
  return static_cast<int32_t>(negative ? 0u - bits : bits);
}

std::string IntToStr(int32_t value) {
  return std::to_string(value);
}

long double StrToExtended(const std::string& text) {
  std::string_view s(text);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  const char separator = DecimalSeparator();
  const size_t n = s.size();
  size_t i = 0;

  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }

  // The first 19 significant digits fit a uint64 exactly; later ones only
  // move the decimal point.
  uint64_t mantissa = 0;
  int significant = 0;
  int64_t exponent = 0;
  bool seenMantissa = false;
  // Takes one digit and keeps the value as mantissa * 10^exponent: "12.50" becomes 1250 and -2,
  // "0.05" becomes 5 and -2. Leading zeros use up none of the 19 places. Once these are full, an
  // integer digit only raises the exponent and a fraction digit is dropped.
  const auto takeDigit = [&](int d, bool fraction) {
    if (significant < 19) {
      if (mantissa != 0 || d != 0) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(d);
        ++significant;
      }
      if (fraction) --exponent;
    } else if (!fraction) {
      ++exponent;
    }
  };
  for (; i < n && DecimalDigit(s[i]) >= 0; ++i) {
    takeDigit(DecimalDigit(s[i]), false);
    seenMantissa = true;
  }
  if (i < n && s[i] == separator) {
    // The separator alone counts as a mantissa, so "5.", ".5" and "." are accepted, the last as 0.
    seenMantissa = true;
    for (++i; i < n && DecimalDigit(s[i]) >= 0; ++i) takeDigit(DecimalDigit(s[i]), true);
  }
  if (!seenMantissa) ThrowNoReal(text);

  if (i < n && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    bool negativeExponent = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      negativeExponent = s[i] == '-';
      ++i;
    }
    int digits = 0;
    for (; i < n && DecimalDigit(s[i]) >= 0; ++i) {
      // Tested before the digit is added, so the exponent stays at 4999 or less and "E5000" is
      // refused; an "E" without digits means exponent 0.
      if (digits >= 500) ThrowNoReal(text);
      digits = digits * 10 + DecimalDigit(s[i]);
    }
    exponent += negativeExponent ? -digits : digits;
  }
  if (i != n) ThrowNoReal(text);

  const long double value = Scale(mantissa, exponent);
  // Too large a value is refused like invalid text, while too small a one has quietly become 0.
  if (std::isinf(value)) ThrowNoReal(text);
  return negative ? -value : value;
}

double ExtendedToDouble(long double value) {
  // 1e400 turns into infinity here and is reported below; 1e-400 turns into 0 and passes.
  const double stored = static_cast<double>(value);
  // Infinities and NaNs pass unchanged: storing them is exact.
  if (std::isinf(stored) && std::isfinite(value)) {
    static const std::string overflow = Utf8ToAnsi("Gleitkommaüberlauf");
    throw EMathError(overflow);
  }
  return stored;
}

double StrToFloat(const std::string& text) {
  return ExtendedToDouble(StrToExtended(text));
}

std::string FloatToStr(double value) {
  // QString::number writes "." whatever the locale, so the separator is swapped in afterwards;
  // 1234567 gives "1.23457e+06", an exponent form StrToExtended accepts.
  std::string text = QString::number(value, 'g', 6).toStdString();
  for (char& c : text) {
    if (c == '.') c = DecimalSeparator();
  }
  return text;
}

char DecimalSeparator() {
  // Relaxed order is enough, as no other data is published along with the separator.
  return decimalSeparator.load(std::memory_order_relaxed);
}

void SetDecimalSeparator(char separator) {
  decimalSeparator.store(separator, std::memory_order_relaxed);
}

void ReadDecimalSeparatorFromLocale() {
  // Reflects the locale set by setlocale; until one is set, the "C" locale yields ".".
  const std::lconv* conv = std::localeconv();
  const char* point = conv ? conv->decimal_point : nullptr;
  SetDecimalSeparator(point && std::strlen(point) == 1 ? point[0] : '.');
}

}  // namespace platform
