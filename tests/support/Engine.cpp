#include "tests/support/Engine.h"

#include <string>

#include "platform/Application.h"
#include "tests/support/EventLoop.h"
#include "tests/support/Loopback.h"

namespace support {

Engine& EngineOnFakes::Create() {
  EnsureApp();
  StartCountdown = 10;
  LPTAddress = 0x378;
  PulseSettings = {};
  engine = std::make_unique<Engine>(Engine::Devices{ports, realtime});
  port = FreePort();
  engine->SetPortText(std::to_string(port));
  return *engine;
}

bool EngineOnFakes::StartWithoutFrameTimer() {
  engine->SetFramesByHand(true);
  platform::Dispatch([&] { engine->StartByHand(); });
  return engine->ServerSocket->Active() && engine->PortWriter() != nullptr;
}

}  // namespace support
