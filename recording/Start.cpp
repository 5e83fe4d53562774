#include "recording/Start.h"

#include <QMetaObject>

#include "platform/Application.h"

namespace recording {

void StartOnAnyPort(Engine& engine, std::function<void(const EngineState&)> listening) {
  QMetaObject::invokeMethod(
      &engine,
      [&engine, listening = std::move(listening)] {
        engine.SetPortText("0");
        platform::Dispatch([&engine] { engine.StartByHand(); });
        if (listening && engine.ServerSocket->Active()) listening(engine.State());
      },
      Qt::QueuedConnection);
}

}  // namespace recording
