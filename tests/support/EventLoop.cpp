#include "tests/support/EventLoop.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <clocale>

namespace support {

void EnsureApp() {
  if (QCoreApplication::instance()) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "tivalo-tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: tearing Qt down at exit leaves its font caches
  // unreachable, which the leak checker reports as leaks of every test.
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  // The application takes the locale of the environment; socket error texts
  // are compared with the system's English ones.
  std::setlocale(LC_MESSAGES, "C");
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (done()) return true;
    if (deadline.hasExpired()) return false;
    // Sleeps until the next event, or a millisecond for conditions no event
    // announces (the clock, another process).
    QEventLoop slice;
    QTimer::singleShot(1, &slice, &QEventLoop::quit);
    slice.processEvents(QEventLoop::WaitForMoreEvents);
  }
}

void PumpFor(int ms) {
  const QDeadlineTimer deadline(ms);
  PumpUntil([&] { return deadline.hasExpired(); }, ms + 1000);
}

}  // namespace support
