#pragma once
// The main window on fake devices.
#include <cstdint>
#include <memory>

#include "app/window/Unit1.h"
#include "recording/Ports.h"
#include "tests/support/HostLookup.h"

namespace support {

struct FormOnFakes {
  HostLookup hosts;
  recording::Ports ports;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<TForm1> form;
  uint16_t port = 0;  // in the port box, free when the window was made
  // Set before Create for real-time frames; it must outlive the window.
  platform::RealtimeScheduling* realtime = nullptr;
  // Set before Create for a list of the machine's ports; it must outlive the
  // window.
  const platform::PortInventory* inventory = nullptr;

  // Makes the engine and its window (after the test has set up hosts) with
  // the globals at their start values and a free loopback port in the port
  // box.
  TForm1& Create();
  // Starts server and port as the Start button does; the frame timer is then
  // stopped, so that frames run only when driven. False when it did not start.
  bool StartWithoutFrameTimer();
  // The window, then the engine, as the program ends.
  void Destroy();
};

}  // namespace support
