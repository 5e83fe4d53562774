#pragma once
// Which counter read times the pulses, and what one read costs.
#include <string>

// The fenced read where asked for; false when the processor cannot order it.
bool ChooseCounterRead(bool fenced);

// "Zählerlesung: …" (UTF-8), with the option to try where a read is slow.
// Reads the counter a couple of hundred times, so only at start-up.
std::string CounterReadLine();
