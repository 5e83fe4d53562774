#pragma once
// Text-to-number conversions with the exact rules and German messages the
// clients and the window rely on (the C library's rules differ).
#include <cstdint>
#include <string>

namespace platform {

// Leading spaces, optional sign, decimal digits in signed 32-bit range, or hex
// after "$", "x", "X", "0x", "0X" (at most eight significant digits, pattern
// taken unchanged, negated for "-"). Nothing may follow the digits.
// Throws EConvertError "'%s' ist kein gültiger Integerwert".
int32_t StrToInt(const std::string& text);

// The errors of StrToInt and StrToFloat for a text they refuse; for a text
// that converts but may not be taken as it stands.
[[noreturn]] void ThrowNoInteger(const std::string& text);
[[noreturn]] void ThrowNoReal(const std::string& text);

// Plain decimal, a leading "-" for negatives.
std::string IntToStr(int32_t value);

// The real-number text rule, worked out in 80-bit precision. Throws
// EConvertError "'%s' ist kein gültiger Gleitkommawert" for invalid text
// (including a value too large even for long double).
long double StrToExtended(const std::string& text);

// Stores a working-precision value as a double: a value too large for a
// double throws EMathError "Gleitkommaüberlauf"; too small becomes 0 or a
// denormal.
double ExtendedToDouble(long double value);

// StrToExtended then ExtendedToDouble; on any throw the caller's variable
// keeps its old value.
double StrToFloat(const std::string& text);

// Six significant digits with the regional decimal separator: a number as
// StrToFloat reads it back, for a message the program builds itself.
std::string FloatToStr(double value);

// The decimal separator from the regional settings.
char DecimalSeparator();
void SetDecimalSeparator(char separator);
// localeconv()->decimal_point when it is one character, else '.'.
void ReadDecimalSeparatorFromLocale();

}  // namespace platform
