#include "app/engine/Message.h"

#include "platform/Convert.h"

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

void TakeMessage(const std::string& Text, TPulseSettings& Settings) {
  Settings.DataValid = Text.size() >= 4;
  Settings.PulseWidth1 = platform::StrToFloat(extractfield(Text, 1, '/'));
  Settings.PulseWidth2 = platform::StrToFloat(extractfield(Text, 2, '/'));
  Settings.BaseValue = platform::StrToInt(extractfield(Text, 3, '/'));
  const std::string section = extractfield(Text, 2, 'd');
  if (section.size() >= 5) {
    Settings.NextPulseWidth1 = platform::StrToFloat(extractfield(section, 1, '/'));
    Settings.NextPulseWidth2 = platform::StrToFloat(extractfield(section, 2, '/'));
    Settings.NextPending = true;
  } else {
    Settings.NextPending = false;
  }
}
