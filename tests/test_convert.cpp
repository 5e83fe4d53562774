/*
 * Checks the conversions between ANSI text and 32-bit integers, doubles and long doubles by
 * running tables of texts against an expected value or an expected exception. Refused texts must
 * raise an exception whose message matches to the byte, so the helpers at the top rebuild those
 * messages. Real numbers depend on a decimal separator that the conversions read as shared state,
 * so a test sets it before converting and a guard object holds it for the test's scope. The last
 * tests take that separator from the C locale instead, which also changes process-wide state.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/Ansi.h"
#include "platform/Convert.h"
#include "platform/Exceptions.h"
#include "tests/support/Separator.h"

using platform::DecimalSeparator;
using platform::EConvertError;
using platform::EMathError;
using platform::SetDecimalSeparator;

namespace {

// The offending text is quoted unchanged, including blanks, control characters and embedded NULs.
// \xFC is a single ANSI byte, so this expectation isn't UTF-8.
std::string NoInteger(const std::string& text) {
  return "'" + text + "' ist kein g\xFCltiger Integerwert";
}
std::string NoReal(const std::string& text) {
  return "'" + text + "' ist kein g\xFCltiger Gleitkommawert";
}
// The literal is split because a hex escape takes in as many hex digits as follow: unsplit, the
// "be" of "berlauf" would become part of \xFC.
const std::string kOverflow =
    "Gleitkomma\xFC"
    "berlauf";

using support::SeparatorGuard;

// ---------------------------------------------------------------- StrToInt

struct IntCase {
  std::string text;
  std::optional<int32_t> value;  // nothing: the text is invalid
};

// Decimal texts are limited by value, hexadecimal ones by eight significant digits. Hex digits
// fill a 32-bit pattern and a sign negates it afterwards: $FFFFFFFF is -1, so -$FFFFFFFF is 1,
// while -$80000000 stays INT32_MIN.
TEST(StrToInt, ReadsEveryFormAndRefusesTheRest) {
  const std::vector<IntCase> cases = {
      {"0", 0},
      {"123", 123},
      {"+5", 5},
      {"-5", -5},
      {"-0", 0},
      {"   42", 42},
      {"007", 7},
      {"00000000000000000002147483647", INT32_MAX},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      // hexadecimal behind every prefix
      {"$FF", 255},
      {"xff", 255},
      {"Xff", 255},
      {"0xFF", 255},
      {"0XfF", 255},
      {"+0x10", 16},
      {"  -$10", -16},
      {"$7FFFFFFF", INT32_MAX},
      {"$80000000", INT32_MIN},
      {"$FFFFFFFF", -1},
      {"-$1", -1},
      {"-$FFFFFFFF", 1},
      {"-$80000000", INT32_MIN},
      {"$000000000000FFFFFFFF", -1},  // leading zeros are not significant
      {"$100000000", std::nullopt},   // nine significant digits
      {"$G", std::nullopt},
      {"$ 1", std::nullopt},
      {"0x-1", std::nullopt},
      {"00x1", std::nullopt},
      // nothing may follow the digits
      {"4 ", std::nullopt},
      {"4\r", std::nullopt},
      {"4\n", std::nullopt},
      {"4\r\n", std::nullopt},
      {"$F ", std::nullopt},
      {"4d1,2", std::nullopt},
      {"1,6", std::nullopt},
      {"1e3", std::nullopt},
      {std::string("4\0", 2), std::nullopt},
      // only spaces lead, and something must follow them
      {"\t4", std::nullopt},
      {"- 4", std::nullopt},
      {"+-4", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"x", std::nullopt},
      {"0x", std::nullopt},
      {"-0X", std::nullopt},
      {"\xE4", std::nullopt},
  };
  for (const IntCase& c : cases) {
    // The trace is converted because texts such as "\xE4" aren't valid UTF-8 in the test output.
    SCOPED_TRACE("text: \"" + platform::AnsiToUtf8(c.text) + "\"");
    // This asks whether a value is present, not whether it is non-zero, so the cases expecting 0
    // are compared too.
    if (c.value) {
      EXPECT_EQ(platform::StrToInt(c.text), *c.value);
      continue;
    }
    // A try block instead of EXPECT_THROW gives access to the message. An exception of another
    // type leaves the loop and fails the test.
    try {
      const int32_t v = platform::StrToInt(c.text);
      ADD_FAILURE() << "accepted as " << v;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), NoInteger(c.text));
    }
  }
}

// Reading the text back ties both directions together. INT32_MIN is the delicate case, as its
// magnitude 2147483648 has no positive int32_t.
TEST(IntToStr, PlainDecimalThatReadsBack) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "0"}, {-1, "-1"}, {888, "888"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(platform::IntToStr(value), text);
    EXPECT_EQ(platform::StrToInt(text), value);
  }
}

// ------------------------------------------------------- real-number texts

enum class Outcome { Value, Invalid, Overflow };

struct RealCase {
  std::string text;
  Outcome outcome;
  // Stays 0 for Invalid and Overflow, where it is compared only if the text is wrongly accepted.
  double value = 0;  // for Value: exactly the double that must be stored
};

// Invalid text must surface as EConvertError quoting the text, and a number too large for a double
// as EMathError with a fixed message.
void CheckReals(const std::vector<RealCase>& cases) {
  for (const RealCase& c : cases) {
    SCOPED_TRACE("text: \"" + platform::AnsiToUtf8(c.text) + "\" separator '" + DecimalSeparator() +
                 "'");
    // No table expects -123.25, so finding it again in the handlers shows that a failed conversion
    // assigned nothing.
    double stored = -123.25;  // the caller's variable
    try {
      stored = platform::StrToFloat(c.text);
      EXPECT_EQ(c.outcome, Outcome::Value) << "accepted as " << stored;
      // Exact comparison is intended: a result one unit in the last place off must fail.
      EXPECT_EQ(stored, c.value);
      // -0.0 equals 0.0 under ==, so the sign needs its own check; "-," must give negative zero.
      EXPECT_EQ(std::signbit(stored), std::signbit(c.value));
    } catch (const EConvertError& e) {
      EXPECT_EQ(c.outcome, Outcome::Invalid) << e.Message();
      EXPECT_EQ(e.Message(), NoReal(c.text));
      EXPECT_EQ(stored, -123.25);
    } catch (const EMathError& e) {
      EXPECT_EQ(c.outcome, Outcome::Overflow) << e.Message();
      EXPECT_EQ(e.Message(), kOverflow);
      EXPECT_EQ(stored, -123.25);
    }
  }
}

// Exponent digits are refused once the exponent has reached 500. 1E5000 passes 5, 50, 500 and
// fails on the last 0, whereas 1E4999 is only at 499 before its last digit and fails for its size
// instead. Hence 0E4999 is still zero but 0E5000 is invalid. Leading zeros don't count, and
// results too small for a double become zero without an error.
TEST(StrToFloat, CommaSeparator) {
  const SeparatorGuard comma(',');
  const double denormMin = std::numeric_limits<double>::denorm_min();
  CheckReals({
      // the values clients send every day come out as the nearest double
      {"1,6", Outcome::Value, 1.6},
      {"1,4", Outcome::Value, 1.4},
      {"1,7", Outcome::Value, 1.7},
      {"0,1", Outcome::Value, 0.1},
      {"1,5", Outcome::Value, 1.5},
      {"2", Outcome::Value, 2.0},
      {"-0,3", Outcome::Value, -0.3},
      {"+12,75", Outcome::Value, 12.75},
      {"0000,0001", Outcome::Value, 0.0001},
      {"0,000000000000000000000000000016", Outcome::Value, 1.6e-29},
      {"1234567890123456789012345", Outcome::Value, 1234567890123456789012345.0},
      {"3,14159265358979323846264338327950288", Outcome::Value, 3.14159265358979323846},
      // exponent forms
      {"15E-1", Outcome::Value, 1.5},
      {"1,5e3", Outcome::Value, 1500.0},
      {"1,5E+3", Outcome::Value, 1500.0},
      {"2E", Outcome::Value, 2.0},
      {"2e-", Outcome::Value, 2.0},
      {"1E0000000000000002", Outcome::Value, 100.0},
      {",5E1", Outcome::Value, 5.0},
      // a lone separator is a number
      {",", Outcome::Value, 0.0},
      {"-,", Outcome::Value, -0.0},
      {"5,", Outcome::Value, 5.0},
      {",E7", Outcome::Value, 0.0},
      {"0E500", Outcome::Value, 0.0},
      {"0E4999", Outcome::Value, 0.0},
      // blanks are spaces only, at either end only
      {"  1,7  ", Outcome::Value, 1.7},
      {"\t1,7", Outcome::Invalid},
      {"1,7\t", Outcome::Invalid},
      {"1,7\r", Outcome::Invalid},
      {"1,7\r\n", Outcome::Invalid},
      {"1 000", Outcome::Invalid},
      {"- 1", Outcome::Invalid},
      {"1E 5", Outcome::Invalid},
      // anything else anywhere
      {"1.6", Outcome::Invalid},
      {"1,2,3", Outcome::Invalid},
      {"1.000,5", Outcome::Invalid},
      {"", Outcome::Invalid},
      {"   ", Outcome::Invalid},
      {"+", Outcome::Invalid},
      {"-", Outcome::Invalid},
      {"E5", Outcome::Invalid},
      {"-e", Outcome::Invalid},
      {"1E5E", Outcome::Invalid},
      {"1E--5", Outcome::Invalid},
      {"$FF", Outcome::Invalid},
      {"INF", Outcome::Invalid},
      {"nan", Outcome::Invalid},
      {"0x1p3", Outcome::Invalid},
      {"4d1,2", Outcome::Invalid},
      {std::string("1\0", 2), Outcome::Invalid},
      // the edges of long double and double
      {"1,7976931348623157E308", Outcome::Value, DBL_MAX},
      {"-1,7976931348623157E308", Outcome::Value, -DBL_MAX},
      {"1,7976931348623159E308", Outcome::Overflow},
      {"1E400", Outcome::Overflow},
      {"1E500", Outcome::Overflow},
      {"-1E500", Outcome::Overflow},
      {"1E5000", Outcome::Invalid},   // a digit after the exponent reached 500
      {"1E4999", Outcome::Invalid},   // beyond even long double
      {"1E-5000", Outcome::Invalid},  // the exponent's limit, not the value's
      {"0E5000", Outcome::Invalid},
      {"1" + std::string(5000, '0'), Outcome::Invalid},
      {"4,9E-324", Outcome::Value, denormMin},
      {"-4,9E-324", Outcome::Value, -denormMin},
      {"1E-400", Outcome::Value, 0.0},
      {"1E-500", Outcome::Value, 0.0},
      {"," + std::string(6000, '0') + "1", Outcome::Value, 0.0},
  });
}

// The same texts swap roles with the setting: "1,6" is now refused, so neither character is
// accepted as a fallback for the other.
TEST(StrToFloat, PointSeparatorIsTheSetting) {
  const SeparatorGuard point('.');
  CheckReals({
      {"1.6", Outcome::Value, 1.6},
      {" -0.25E2 ", Outcome::Value, -25.0},
      {".", Outcome::Value, 0.0},
      {"1,6", Outcome::Invalid},
      {",", Outcome::Invalid},
  });
}

// The expected literals need the L suffix. Without it they would first be rounded to double, and
// 1.6 differs from 1.6L where long double is wider.
TEST(StrToExtended, WorksInLongDouble) {
  const SeparatorGuard comma(',');
  // Correctly rounded in working precision, not merely close as a double.
  EXPECT_EQ(platform::StrToExtended("1,6"), 1.6L);
  EXPECT_EQ(platform::StrToExtended("0,1"), 0.1L);
  EXPECT_EQ(platform::StrToExtended("123456789,123456789"), 123456789.123456789L);
  // Beyond a double, still within long double: the text itself is valid.
  const long double big = platform::StrToExtended("1E500");
  // The bounds leave about one percent either way, since this step is about range, not the last
  // bit.
  EXPECT_GT(big, 9.9e499L);
  EXPECT_LT(big, 1.01e500L);
  const long double tiny = platform::StrToExtended("1E-4940");
  EXPECT_GT(tiny, 0.0L);
  EXPECT_LT(tiny, 1e-4939L);
  // The text was valid, so the overflow appears only on narrowing to double. The opposite case,
  // 1e-400L, narrows quietly to zero.
  EXPECT_THROW(platform::ExtendedToDouble(big), EMathError);
  EXPECT_EQ(platform::ExtendedToDouble(1e-400L), 0.0);
}

TEST(ExtendedToDouble, OverflowsOnlyWhenRoundingLeavesTheDoubleRange) {
  const long double max = DBL_MAX;
  // Doubles just below the top of the range are 2^971 apart, so half a step is 2^970. The sums are
  // formed in long double because a double couldn't hold them.
  const long double halfUlp = std::ldexp(1.0L, 970);
  // A quarter step above DBL_MAX is already greater than DBL_MAX yet rounds back to it, so a plain
  // comparison with DBL_MAX would be too strict.
  EXPECT_EQ(platform::ExtendedToDouble(max + halfUlp / 2), DBL_MAX);
  EXPECT_EQ(platform::ExtendedToDouble(-(max + halfUlp / 2)), -DBL_MAX);
  // The tie rounds to even, which is past the largest double.
  EXPECT_THROW(platform::ExtendedToDouble(max + halfUlp), EMathError);
  EXPECT_THROW(platform::ExtendedToDouble(-(max + halfUlp)), EMathError);
}

// ------------------------------------------------------ decimal separator

// Leaves LC_NUMERIC and the separator as it found them.
class LocaleTest : public ::testing::Test {
 protected:
  // A null locale only queries the current name. It is copied into a string because later
  // setlocale calls may overwrite the returned storage.
  void SetUp() override { oldLocale_ = std::setlocale(LC_NUMERIC, nullptr); }
  void TearDown() override { std::setlocale(LC_NUMERIC, oldLocale_.c_str()); }

 private:
  std::string oldLocale_;
  // Being a member, it is destroyed after TearDown has put the locale back.
  SeparatorGuard separator_;
};

TEST_F(LocaleTest, CLocaleGivesPoint) {
  // Starts from the opposite separator, so the point found below must come from reading the
  // locale.
  SetDecimalSeparator(',');
  ASSERT_NE(std::setlocale(LC_NUMERIC, "C"), nullptr);
  platform::ReadDecimalSeparatorFromLocale();
  EXPECT_EQ(DecimalSeparator(), '.');
  EXPECT_EQ(platform::StrToFloat("1.6"), 1.6);
}

// The German locale, compiled into a temporary folder when the system has the
// locale sources but not the compiled locale.
bool UseGermanLocale() {
  // On success this call has already switched LC_NUMERIC; on failure it leaves the locale
  // unchanged.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) return true;
  // Static, so that the folder outlives this call: LOCPATH keeps pointing to it for the rest of
  // the process.
  static QTemporaryDir folder;
  if (!folder.isValid()) return false;
  const std::string path = folder.path().toStdString();
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + path + "/de_DE.UTF-8' >/dev/null 2>&1";
  [[maybe_unused]] const int status = std::system(command.c_str());  // warnings exit non-zero
  ::setenv("LOCPATH", path.c_str(), 1);
  // This second attempt decides the outcome, not the exit status. It must follow setenv, because
  // glibc looks up LOCPATH when a locale is loaded.
  return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

TEST_F(LocaleTest, GermanLocaleGivesComma) {
  // Skipping returns from the test body, and TearDown still runs to restore the locale.
  if (!UseGermanLocale()) GTEST_SKIP() << "no German locale and no locale sources to build one";
  SetDecimalSeparator('.');
  platform::ReadDecimalSeparatorFromLocale();
  EXPECT_EQ(DecimalSeparator(), ',');
  EXPECT_EQ(platform::StrToFloat("1,6"), 1.6);
  EXPECT_THROW(platform::StrToFloat("1.6"), EConvertError);
}

}  // namespace
