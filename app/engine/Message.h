#pragma once
// What a client's text sets: the pulse widths, the base byte and the next
// pair of widths.
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "app/engine/Command.h"
#include "app/engine/Servo.h"

struct TPulseSettings {
  double PulseWidth1;  // milliseconds
  double PulseWidth2;
  int32_t BaseValue;  // its low byte rests on the data lines
  bool DataValid;     // the last received text was long enough to count
  double NextPulseWidth1;
  double NextPulseWidth2;
  bool NextPending;
  // With --servos, servos 3 and on, in the same place as the first two.
  std::array<double, kMaxServos - kChannels> FurtherWidths{};
};

// What is asked of a channel (from 0), and setting it.
double WidthOf(const TPulseSettings& settings, int channel);
void SetWidth(TPulseSettings& settings, int channel, double ms);

// The Index-th run (from 1) of characters other than Delimiter, or "".
std::string extractfield(const std::string& Text, int32_t Index, char Delimiter);
// Parses one received text into Settings; conversion errors end it where
// they are raised, with the earlier fields stored.
void TakeMessage(const std::string& Text, TPulseSettings& Settings);

// The same text as a command: the fields that converted, in their order up
// to the first that did not, whose error is left in error.
Command PairCommand(const std::string& Text, std::exception_ptr& error);
// Stores a command's fields of the two-width form as a text would.
void StorePairFields(const Command& command, TPulseSettings& Settings);

// The widths our own forms take (servo message, broker, page): what one
// frame can pulse. The two-width text keeps its own rules.
inline constexpr char kWidthRange[] = "0 bis 25 ms";
bool WidthInRange(long double ms);
// "'30.0' liegt außerhalb von 0 bis 25 ms"
[[noreturn]] void ThrowWidthOutOfRange(const std::string& text);
// The real-number rule, then the range.
double TakeWidth(const std::string& text);

// A message for several servos, with --servos: fields "sK=W" (servo K from 1,
// width W in ms) and "b=B" (the base), each ended by '/', as in
// "s3=1.6/s7=1.2/". A two-pulse message starts with a width, which never
// starts with 's' or "b=", and its next-pair section needs a 'd', which this
// form never holds: neither can be taken for the other.
struct TServoMessage {
  std::array<std::optional<double>, kMaxServos> widths{};
  std::optional<int32_t> base;
};
bool IsServoMessage(const std::string& Text);
// Parses the whole text before anything is taken: a field that is not one of
// the above, a servo beyond servos, a width out of range or a base before
// the first servo throws, and nothing of the message counts.
TServoMessage TakeServoMessage(const std::string& Text, int servos);
// The same as a command of the servo form.
Command ServoCommand(const TServoMessage& message);
