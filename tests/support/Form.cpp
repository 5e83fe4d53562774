#include "tests/support/Form.h"

#include <QLineEdit>

#include "platform/Application.h"
#include "platform/ServerSocket.h"
#include "platform/Timer.h"
#include "tests/support/EventLoop.h"
#include "tests/support/Loopback.h"

namespace support {

TForm1& FormOnFakes::Create() {
  EnsureApp();
  StartCountdown = 10;
  LPTAddress = 0x378;
  PulseSettings = {};
  form = std::make_unique<TForm1>(TForm1::Devices{hosts, ports, realtime, inventory});
  ports.form = form.get();
  port = FreePort();
  form->Editport->setText(QString::number(port));
  return *form;
}

bool FormOnFakes::StartWithoutFrameTimer() {
  platform::Dispatch([&] { form->start(nullptr); });
  form->Timer1->SetEnabled(false);
  return form->ServerSocket->Active() && form->PortWriter() != nullptr;
}

}  // namespace support
