#include "app/engine/Message.h"

#include <algorithm>

#include "platform/Convert.h"

double WidthOf(const TPulseSettings& settings, int channel) {
  if (channel == 0) return settings.PulseWidth1;
  if (channel == 1) return settings.PulseWidth2;
  return settings.FurtherWidths[static_cast<size_t>(channel - kChannels)];
}

void SetWidth(TPulseSettings& settings, int channel, double ms) {
  if (channel == 0) {
    settings.PulseWidth1 = ms;
  } else if (channel == 1) {
    settings.PulseWidth2 = ms;
  } else {
    settings.FurtherWidths[static_cast<size_t>(channel - kChannels)] = ms;
  }
}

std::string extractfield(const std::string& Text, int32_t Index, char Delimiter) {
  std::string result;
  if (Text.empty() || Index <= 0) return result;
  int32_t run = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == Delimiter) continue;
    if (i == 0 || Text[i - 1] == Delimiter) ++run;
    if (run == Index) result.push_back(Text[i]);
  }
  return result;
}

Command PairCommand(const std::string& Text, std::exception_ptr& error) {
  Command command;
  command.form = CommandForm::Pair;
  command.valid = Text.size() >= 4;
  try {
    command.widths[0] = platform::StrToFloat(extractfield(Text, 1, '/'));
    command.widths[1] = platform::StrToFloat(extractfield(Text, 2, '/'));
    command.base = platform::StrToInt(extractfield(Text, 3, '/'));
    const std::string section = extractfield(Text, 2, 'd');
    if (section.size() >= 5) {
      command.next1 = platform::StrToFloat(extractfield(section, 1, '/'));
      command.next2 = platform::StrToFloat(extractfield(section, 2, '/'));
      command.nextPending = true;
    } else {
      command.nextPending = false;
    }
  } catch (...) {
    command.complete = false;
    error = std::current_exception();
  }
  return command;
}

void StorePairFields(const Command& command, TPulseSettings& Settings) {
  if (command.valid) Settings.DataValid = *command.valid;
  if (command.widths[0]) Settings.PulseWidth1 = *command.widths[0];
  if (command.widths[1]) Settings.PulseWidth2 = *command.widths[1];
  if (command.base) Settings.BaseValue = *command.base;
  if (command.next1) Settings.NextPulseWidth1 = *command.next1;
  if (command.next2) Settings.NextPulseWidth2 = *command.next2;
  if (command.nextPending) Settings.NextPending = *command.nextPending;
}

void TakeMessage(const std::string& Text, TPulseSettings& Settings) {
  std::exception_ptr error;
  StorePairFields(PairCommand(Text, error), Settings);
  if (error) std::rethrow_exception(error);
}

bool IsServoMessage(const std::string& Text) {
  return Text.size() >= 2 && Text[0] == 's' && Text[1] >= '1' && Text[1] <= '9';
}

TServoMessage TakeServoMessage(const std::string& Text, int servos) {
  TServoMessage message;
  // One pass over the text: a message of many fields costs its length, not
  // its length for every field.
  size_t at = 0;
  while (true) {
    while (at < Text.size() && Text[at] == '/') ++at;
    if (at == Text.size()) break;
    const size_t end = std::min(Text.find('/', at), Text.size());
    const std::string field = Text.substr(at, end - at);
    at = end;
    // A line end after the last field is the sender's, not a field.
    if (field.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    const size_t equals = field.find('=');
    if (equals == std::string::npos) platform::ThrowNoReal(field);
    const std::string key = field.substr(0, equals);
    const std::string value = field.substr(equals + 1);
    if (key == "b") {
      message.base = platform::StrToInt(value);
      continue;
    }
    if (key.size() != 2 || key[0] != 's' || key[1] < '1' || key[1] - '0' > servos) {
      platform::ThrowNoReal(field);
    }
    message.widths[static_cast<size_t>(key[1] - '1')] = platform::StrToFloat(value);
  }
  return message;
}

Command ServoCommand(const TServoMessage& message) {
  Command command;
  command.form = CommandForm::Servos;
  command.valid = true;
  command.widths = message.widths;
  command.base = message.base;
  return command;
}
