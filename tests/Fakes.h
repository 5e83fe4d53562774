#pragma once
// Fakes at the lowest boundary, shared by the test programs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Application.h"
#include "platform/HostLookup.h"
#include "platform/PortWriter.h"

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace fakes {

// One application object per test program, made on first use.
inline void EnsureApp() {
  static int argc = 1;
  static char name[] = "tivalo-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = QApplication::instance() ? nullptr : new QApplication(argc, argv);
  (void)app;
}

struct HostLookup : platform::IHostLookup {
  int startupResult = 0;
  std::optional<std::vector<platform::InAddr>> entry;
  int startups = 0;
  int cleanups = 0;

  int WSAStartup(uint16_t) override {
    ++startups;
    return startupResult;
  }
  std::optional<std::vector<platform::InAddr>> LocalHostAddresses() override { return entry; }
  std::string inet_ntoa(platform::InAddr a) override {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
  }
  int WSACleanup() override {
    ++cleanups;
    return 0;
  }
};

struct PortWrite {
  int32_t address;
  int32_t data;
  int64_t ns;  // CLOCK_MONOTONIC
};

// Records every byte with its time; the log outlives the writer.
struct RecordingPorts : platform::IPortWriterFactory {
  std::vector<PortWrite> writes;
  std::vector<int32_t> opened;  // addresses, one per start
  int open = 0;                 // writers alive

  struct Writer : platform::IPortWriter {
    RecordingPorts& owner;
    explicit Writer(RecordingPorts& o) : owner(o) { ++owner.open; }
    ~Writer() override { --owner.open; }
    void Out32(int32_t address, int32_t data) override {
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      owner.writes.push_back({address, data, ts.tv_sec * 1000000000LL + ts.tv_nsec});
    }
  };

  platform::PortOutput Open(int32_t address) override {
    opened.push_back(address);
    return {std::make_unique<Writer>(*this), "Ausgabe: Testport"};
  }
};

// Collects what the error display would show, without a modal box.
struct Presenter : platform::IErrorPresenter {
  std::vector<QString> shown;
  std::function<void()> whileShown;  // e.g. pump the loop like a modal box
  bool open = false;
  void Present(const QString&, const QString& text) override {
    shown.push_back(text);
    open = true;
    if (whileShown) whileShown();
    open = false;
  }
  void Update(const QString& text) override {
    if (open) shown.back() = text;
  }
};

// Installs a display for the lifetime of a test; its stderr lines are kept.
struct ErrorCapture {
  Presenter presenter;
  platform::ErrorDisplay display{QStringLiteral("Test"), presenter};
  std::vector<std::string> lines;
  ErrorCapture() {
    display.SetLineWriter([this](const std::string& line) { lines.push_back(line); });
    platform::SetErrorDisplay(&display);
  }
  ~ErrorCapture() { platform::SetErrorDisplay(nullptr); }
  // The boxes shown once the loop has had its turn.
  std::vector<QString>& shown() {
    QCoreApplication::sendPostedEvents();
    return presenter.shown;
  }
};

// Runs the event loop until done() holds or the time runs out.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// A TCP port on the loopback address that was free a moment ago.
inline uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A blocking client on 127.0.0.1; -1 when the connection failed.
inline int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What has arrived on a client socket within the wait, without blocking longer.
inline std::string ReadAvailable(int fd, int waitMs = 200) {
  std::string out;
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < waitMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
    if (n == 0) break;
  }
  return out;
}

}  // namespace fakes
