#pragma once
// SIGTERM, SIGINT and SIGHUP close the program the way closing its window
// does, so a desktop session, a service manager or Ctrl+C end it cleanly.
#include <functional>

namespace platform {

// Installs the handlers; onSignal runs on the GUI thread through the event
// loop. Call once, after the application object exists.
void CloseOnTerminationSignals(std::function<void()> onSignal);

}  // namespace platform
