#pragma once
// What a client's text sets: the pulse widths, the base byte and the next
// pair of widths.
#include <cstdint>
#include <string>

struct TPulseSettings {
  double PulseWidth1;  // milliseconds
  double PulseWidth2;
  int32_t BaseValue;  // its low byte rests on the data lines
  bool DataValid;     // the last received text was long enough to count
  double NextPulseWidth1;
  double NextPulseWidth2;
  bool NextPending;
};

// The Index-th run (from 1) of characters other than Delimiter, or "".
std::string extractfield(const std::string& Text, int32_t Index, char Delimiter);
// Parses one received text into Settings; conversion errors end it where
// they are raised, with the earlier fields stored.
void TakeMessage(const std::string& Text, TPulseSettings& Settings);
