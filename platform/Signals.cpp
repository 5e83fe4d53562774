/*
 * Turns a termination signal into a callback on the event loop: the handler writes the signal
 * number into a pipe, and a notifier on the read end empties it and dispatches onSignal.
 */
#include "platform/Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

#include "platform/Application.h"
#include "platform/SystemError.h"

namespace platform {
namespace {

int WriteEnd = -1;

void OnSignal(int signo) {
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  [[maybe_unused]] ssize_t n = ::write(WriteEnd, &byte, 1);
  // write may have changed errno, which the interrupted code may be about to read.
  errno = saved;
}

}  // namespace

void CloseOnTerminationSignals(std::function<void()> onSignal) {
  int fds[2];
  // Non-blocking at both ends: the handler cannot hang on a full pipe, and the read loop below
  // ends once the pipe is empty, so signals that piled up give one callback.
  CheckCall(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), "pipe2");
  WriteEnd = fds[1];
  auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                   [fd = fds[0], onSignal = std::move(onSignal)] {
                     char buffer[16];
                     while (::read(fd, buffer, sizeof buffer) > 0) {
                     }
                     Dispatch(onSignal);
                   });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &action, nullptr);
  // Clients that vanish must never end the program.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
