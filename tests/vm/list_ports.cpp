// Makes the program's window offscreen, on the machine's real ports, and
// prints its parallel-port list as the user would see it when opening it:
// one line per item, its text and, after " = ", its tooltip.
// Usage: tivalo-vm-ports (with QT_QPA_PLATFORM=offscreen)
#include <QApplication>
#include <QComboBox>
#include <cstdio>

#include "app/window/Unit1.h"
#include "platform/HostLookup.h"
#include "platform/Parports.h"
#include "platform/PortSystem.h"
#include "platform/PortWriters.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  platform::LinuxPortSystem system;
  const platform::PortInventory inventory(system, platform::PortRoots{});
  // Never opened: the window is not started.
  platform::PortWriterFactory ports(system, platform::PortRoots{}, {}, {});
  platform::SystemHostLookup hosts;
  Engine engine(Engine::Devices{ports, nullptr, &inventory});
  TForm1 form(engine, hosts);
  form.Port->showPopup();
  for (int i = 0; i < form.Port->count(); ++i) {
    std::printf("%s = %s\n", form.Port->itemText(i).toUtf8().constData(),
                form.Port->itemData(i, Qt::ToolTipRole).toString().toUtf8().constData());
  }
  form.Port->hidePopup();
  return 0;
}
