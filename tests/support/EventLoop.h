#pragma once
// The application object and the event loop, for tests and the benchmark.
#include <functional>

namespace support {

// One application object per process, made on first use: widgets on the
// offscreen platform unless told otherwise, system texts in English.
void EnsureApp();

// Runs the event loop until done() holds; false when the time ran out first.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Runs the event loop for a while, for checks that something does not happen.
void PumpFor(int ms);

}  // namespace support
