#include "platform/ServerSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/Ansi.h"
#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

// After the process or the system ran out of descriptors, accepting pauses this
// long; the pending connection would otherwise wake the loop without end.
constexpr int kAcceptRetryMs = 100;

void SetOption(int fd, int level, int name, int value) {
  // A connection without the option still works; nothing to report.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

void ReportSocketError(int error, const char* api) noexcept {
  try {
    throw SocketError(error, api);
  } catch (...) {
    ReportCurrentException();
  }
}

// 0 when the connection is readable without error, else the errno of the
// failed peek. Sets eof when the peer has closed and nothing is pending.
int Peek(int fd, bool& pending, bool& eof) {
  pending = eof = false;
  char byte;
  for (;;) {
    const ssize_t r = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) {
      pending = true;
      return 0;
    }
    if (r == 0) {
      eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    return WouldBlock(errno) ? 0 : errno;
  }
}

int PendingBytes(int fd) {
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) < 0) return 0;
  return std::max(pending, 0);
}

}  // namespace

// Counts the frames of ours that may call a handler; closed connections are
// destroyed only once the count is back at zero.
class TServerSocket::DispatchScope {
 public:
  explicit DispatchScope(TServerSocket& server) : server_(server) { ++server_.dispatchDepth_; }
  ~DispatchScope() {
    if (--server_.dispatchDepth_ == 0 &&
        !(server_.graveyard_.empty() && server_.retiredNotifiers_.empty())) {
      server_.PostTidy();
    }
  }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

 private:
  TServerSocket& server_;
};

// ---------------------------------------------------------------------------

UniqueFd ListeningSocket(uint32_t address, uint16_t port, int bufferBytes) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw SocketError(errno, "socket");
  // Lets a restarted server bind past connections in TIME_WAIT; Linux never
  // lets two listeners share the port because of it.
  const int on = 1;
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    throw SocketError(errno, "setsockopt");
  }
  // Set before listening, so that the connections take them over; a smaller
  // buffer than asked is no reason to refuse.
  if (bufferBytes > 0) {
    (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
    throw SocketError(errno, "bind");
  }
  if (::listen(fd.Get(), SOMAXCONN) < 0) throw SocketError(errno, "listen");
  return fd;
}

TCustomWinSocket::TCustomWinSocket(TServerSocket& server, UniqueFd fd, uint32_t remoteAddress,
                                   uint16_t remotePort)
    : server_(server), fd_(std::move(fd)), remoteAddress_(remoteAddress), remotePort_(remotePort) {}

std::string TCustomWinSocket::RemoteAddress() const {
  char text[INET_ADDRSTRLEN] = {};
  const in_addr address{remoteAddress_};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

TCustomWinSocket::~TCustomWinSocket() {
  Close();
}

void TCustomWinSocket::Close() {
  if (!fd_) return;
  // The notifier must let go of the descriptor before the number can be reused.
  if (readNotifier_) readNotifier_->setEnabled(false);
  fd_.Reset();
}

std::string TCustomWinSocket::ReceiveText() {
  if (!fd_) return {};
  ++receiveCount_;
  // Whatever more has arrived is the next message: one read event costs a
  // bounded time and memory, however much a client sends.
  const auto arrived = static_cast<size_t>(PendingBytes(fd_.Get()));
  std::string text(std::min(arrived, kMaxReceiveBytes), '\0');
  size_t got = 0;
  int error = 0;
  if (text.empty()) {
    // Nothing pending may still hide a reset.
    bool pending, eof;
    error = Peek(fd_.Get(), pending, eof);
  }
  while (error == 0 && got < text.size()) {
    const ssize_t r = ::recv(fd_.Get(), text.data() + got, text.size() - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0 || WouldBlock(errno)) {
      break;
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (error != 0) {
    // The disconnect event may run a nested loop; nothing of this object is
    // used after it.
    server_.Disconnected(*this);
    throw SocketError(error, "recv");
  }
  text.resize(got);
  return text;
}

int TCustomWinSocket::SendText(const std::string& text) {
  if (!fd_ || text.empty()) return 0;
  for (;;) {
    const ssize_t r = ::send(fd_.Get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    // A full send buffer drops the text; the clients expect no queue.
    if (WouldBlock(errno)) return 0;
    const int error = errno;
    server_.Disconnected(*this);
    throw SocketError(error, "send");
  }
}

// ---------------------------------------------------------------------------

TServerSocket::TServerSocket(QObject* parent) : QObject(parent) {}

TServerSocket::~TServerSocket() {
  SetActive(false);
  // Nothing of ours runs any more; the members below go now.
  closing_.clear();
  graveyard_.clear();
  retiredNotifiers_.clear();
}

void TServerSocket::SetPort(int32_t port) {
  if (port == port_) return;
  if (Active()) {
    throw ESocketError(Utf8ToAnsi("Wert kann nicht geändert werden, während der Socket aktiv ist"));
  }
  port_ = port;
}

void TServerSocket::SetListenAddress(uint32_t address) {
  if (address == listenAddress_) return;
  if (Active()) {
    throw ESocketError(Utf8ToAnsi("Wert kann nicht geändert werden, während der Socket aktiv ist"));
  }
  listenAddress_ = address;
}

uint16_t TServerSocket::BoundPort() const {
  if (!listenFd_) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listenFd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) < 0) return 0;
  return ntohs(address.sin_port);
}

void TServerSocket::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    UniqueFd fd = ListeningSocket(listenAddress_, static_cast<uint16_t>(port_));
    acceptNotifier_ = std::make_unique<QSocketNotifier>(fd.Get(), QSocketNotifier::Read, this);
    connect(acceptNotifier_.get(), &QSocketNotifier::activated, this, [this] { Accept(); });
    listenFd_ = std::move(fd);
    return;
  }

  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) (*it)->Close();
  // An outer frame may still hold one of them; they go when the loop runs.
  for (auto& connection : connections_) graveyard_.push_back(std::move(connection));
  connections_.clear();
  connectionPtrs_.clear();
  closing_.clear();
  acceptNotifier_->setEnabled(false);
  retiredNotifiers_.push_back(std::move(acceptNotifier_));
  listenFd_.Reset();
  PostTidy();
}

void TServerSocket::Accept() {
  DispatchScope scope(*this);
  if (!listenFd_) return;
  UniqueFd fd;
  sockaddr_in peer{};
  do {
    socklen_t peerLength = sizeof peer;
    fd.Reset(::accept4(listenFd_.Get(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                       SOCK_NONBLOCK | SOCK_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      acceptNotifier_->setEnabled(false);
      QTimer::singleShot(kAcceptRetryMs, this, [this] {
        if (acceptNotifier_) acceptNotifier_->setEnabled(true);
      });
      // Once, not at every retry: accepting resumes by itself.
      if (!acceptFailing_) {
        acceptFailing_ = true;
        ReportSocketError(error, "accept");
      }
    }
    // Anything else is a client that gave up before it was accepted, or no
    // client at all; the next one is accepted as usual.
    return;
  }
  acceptFailing_ = false;
  if (OnAdmit) {
    bool admitted = false;
    Dispatch([&] { admitted = OnAdmit(ntohl(peer.sin_addr.s_addr)); });
    if (!admitted) return;  // fd closes as it goes
  }

  SetOption(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, 1);
  SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPIDLE, keepAlive_.idleSeconds);
  SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPINTVL, keepAlive_.intervalSeconds);
  SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPCNT, keepAlive_.probes);
  SetOption(fd.Get(), IPPROTO_TCP, TCP_USER_TIMEOUT,
            1000 * (keepAlive_.idleSeconds + keepAlive_.probes * keepAlive_.intervalSeconds));
  auto created = std::unique_ptr<TCustomWinSocket>(
      new TCustomWinSocket(*this, std::move(fd), peer.sin_addr.s_addr, ntohs(peer.sin_port)));
  TCustomWinSocket* socket = created.get();
  connectionPtrs_.reserve(connectionPtrs_.size() + 1);
  connections_.push_back(std::move(created));
  connectionPtrs_.push_back(socket);

  Dispatch([&] {
    try {
      if (OnClientConnect) OnClientConnect(*socket);
    } catch (...) {
      // Dropped before the error is shown: the box's loop must not see it.
      Discard(*socket);
      throw;
    }
  });
  // Read events start once the connect event is over, so none runs before it.
  if (socket->Connected()) {
    socket->readNotifier_ =
        std::make_unique<QSocketNotifier>(socket->fd_.Get(), QSocketNotifier::Read, this);
    connect(socket->readNotifier_.get(), &QSocketNotifier::activated, this,
            [this, socket] { ReadReady(*socket); });
  }
}

void TServerSocket::ReadReady(TCustomWinSocket& socket) {
  DispatchScope scope(*this);
  if (!socket.Connected()) return;
  bool pending, eof;
  if (const int error = Peek(socket.fd_.Get(), pending, eof); error != 0) {
    Disconnected(socket);
    ReportSocketError(error, "recv");
    return;
  }
  if (eof) {
    Disconnected(socket);
    return;
  }
  if (!pending) return;

  const uint64_t before = socket.receiveCount_;
  Dispatch([&] {
    try {
      if (OnClientRead) OnClientRead(socket);
    } catch (...) {
      // Unread bytes would fire the notifier again inside the error box.
      Settle(socket, before);
      throw;
    }
  });
  Settle(socket, before);
}

// Discards what the read event left unread, once per event.
void TServerSocket::Settle(TCustomWinSocket& socket, uint64_t receiveCountBefore) {
  if (!socket.Connected() || socket.receiveCount_ != receiveCountBefore) return;
  ++socket.receiveCount_;
  char scratch[4096];
  for (int left = PendingBytes(socket.fd_.Get()); left > 0;) {
    const ssize_t r = ::recv(socket.fd_.Get(), scratch,
                             std::min(sizeof scratch, static_cast<size_t>(left)), MSG_DONTWAIT);
    if (r > 0) {
      left -= static_cast<int>(r);
    } else if (r == 0 || WouldBlock(errno)) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      Disconnected(socket);
      ReportSocketError(error, "recv");
      break;
    }
  }
}

void TServerSocket::Disconnected(TCustomWinSocket& socket) {
  if (!socket.Connected()) return;
  DispatchScope scope(*this);
  socket.Close();
  if (OnClientDisconnect) Dispatch([&] { OnClientDisconnect(socket); });
  // Still listed while the event runs; leaves the list when the loop runs again.
  if (std::find(connectionPtrs_.begin(), connectionPtrs_.end(), &socket) != connectionPtrs_.end()) {
    closing_.push_back(&socket);
    PostTidy();
  }
}

void TServerSocket::Discard(TCustomWinSocket& socket) {
  socket.Close();
  std::erase(connectionPtrs_, &socket);
  std::erase(closing_, &socket);
  const auto owned = std::find_if(connections_.begin(), connections_.end(),
                                  [&](const auto& c) { return c.get() == &socket; });
  if (owned != connections_.end()) {
    graveyard_.push_back(std::move(*owned));
    connections_.erase(owned);
  }
}

void TServerSocket::PostTidy() {
  if (tidyPosted_) return;
  tidyPosted_ = true;
  QMetaObject::invokeMethod(
      this, [this] { Tidy(); }, Qt::QueuedConnection);
}

void TServerSocket::Tidy() {
  tidyPosted_ = false;
  const std::vector<TCustomWinSocket*> closing = std::exchange(closing_, {});
  for (TCustomWinSocket* socket : closing) Discard(*socket);
  if (dispatchDepth_ == 0) {
    graveyard_.clear();
    retiredNotifiers_.clear();
  }
}

}  // namespace platform
