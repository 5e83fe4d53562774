#pragma once
// The program started as a click on Start would, but on a TCP port the
// kernel picks, for the runs that record it.
#include <functional>

#include "app/engine/Engine.h"

namespace recording {

// On the engine's thread, once its loop runs; listening hears the state
// there as soon as the server listens.
void StartOnAnyPort(Engine& engine, std::function<void(const EngineState&)> listening = nullptr);

}  // namespace recording
