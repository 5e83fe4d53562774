#pragma once
// The non-blocking TCP server component: IPv4, any address unless told one,
// events on the GUI thread through the event loop. POSIX sockets with
// QSocketNotifier, so that error numbers and the failing call can be reported
// as clients expect.
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/SocketErrors.h"
#include "platform/UniqueFd.h"

class QSocketNotifier;

namespace platform {

class TServerSocket;

// A non-blocking IPv4 socket listening on address (host byte order) and port
// with the longest queue the system allows; one that a restarted server can
// bind past connections in TIME_WAIT. bufferBytes above 0: the kernel's send
// and receive buffers of every connection it accepts. Throws ESocketError
// naming "socket", "setsockopt", "bind" or "listen".
UniqueFd ListeningSocket(uint32_t address, uint16_t port, int bufferBytes = 0);

// One accepted client connection.
class TCustomWinSocket {
 public:
  ~TCustomWinSocket();
  TCustomWinSocket(const TCustomWinSocket&) = delete;
  TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

  // The bytes that have arrived at this moment, at most kMaxReceiveBytes (the
  // rest brings another read event); may be empty. A failing read closes the
  // connection, runs the disconnect event and throws ESocketError with
  // "recv".
  std::string ReceiveText();
  static constexpr size_t kMaxReceiveBytes = 64 * 1024;
  // Writes the bytes once; what the system does not take at once is dropped.
  // Never queues, never raises SIGPIPE; on a closed connection does nothing.
  // A failing send closes the connection (disconnect event) and throws
  // ESocketError with "send". Returns the number of bytes taken.
  int SendText(const std::string& text);

  int Handle() const { return fd_.Get(); }
  bool Connected() const { return static_cast<bool>(fd_); }
  // The peer as it was accepted, also once the connection is closed.
  std::string RemoteAddress() const;  // dotted quad
  uint16_t RemotePort() const { return remotePort_; }

 private:
  friend class TServerSocket;
  TCustomWinSocket(TServerSocket& server, UniqueFd fd, uint32_t remoteAddress, uint16_t remotePort);
  void Close();

  TServerSocket& server_;
  UniqueFd fd_;
  uint32_t remoteAddress_;  // network byte order
  uint16_t remotePort_;
  std::unique_ptr<QSocketNotifier> readNotifier_;
  // Counts ReceiveText calls, so a read event can tell whether its handler read.
  uint64_t receiveCount_ = 0;
};

class TServerSocket : public QObject {
  Q_OBJECT
 public:
  explicit TServerSocket(QObject* parent = nullptr);
  ~TServerSocket() override;  // closes as SetActive(false) does

  int32_t Port() const { return port_; }
  // Setting the value it has does nothing; another value while active throws
  // ESocketError "Wert kann nicht geändert werden, während der Socket aktiv ist".
  void SetPort(int32_t port);

  // The IPv4 address to listen on, host byte order; INADDR_ANY (every
  // address) unless set. Refused like SetPort while active.
  uint32_t ListenAddress() const { return listenAddress_; }
  void SetListenAddress(uint32_t address);

  bool Active() const { return static_cast<bool>(listenFd_); }
  // On: socket, bind to ListenAddress on the low 16 bits of Port, listen with
  // the longest queue the system allows (SOMAXCONN), so that a burst of
  // clients is not kept waiting on their retry; throws ESocketError naming
  // "socket", "setsockopt", "bind" or "listen" and stays off. Off: closes
  // every client newest first, then the listener, without disconnect events.
  void SetActive(bool active);

  // TCP keepalive on every client connection: a peer that vanished without
  // closing (cable pulled, machine off) is dropped through the disconnect
  // event with one "recv" error after idle + count x interval seconds. The
  // same time bounds data that is never acknowledged.
  struct KeepAlive {
    int idleSeconds = 60;
    int intervalSeconds = 10;
    int probes = 6;
  };
  // For connections accepted from now on.
  void SetKeepAlive(const KeepAlive& keepAlive) { keepAlive_ = keepAlive; }

  // Open connections, oldest first.
  const std::vector<TCustomWinSocket*>& Connections() const { return connectionPtrs_; }
  // The port actually bound (differs from Port for port 0); 0 when off.
  uint16_t BoundPort() const;

  // Events; an exception that leaves OnClientConnect closes and drops the new
  // connection. All exceptions reach the error display.
  std::function<void(TCustomWinSocket&)> OnClientConnect;
  std::function<void(TCustomWinSocket&)> OnClientDisconnect;
  std::function<void(TCustomWinSocket&)> OnClientRead;
  // Asked with the peer's IPv4 address (host byte order) as soon as a
  // connection is accepted; false, or an exception, closes it at once, before
  // any event and before a byte is sent. Unset admits everyone.
  std::function<bool(uint32_t peerAddress)> OnAdmit;

 private:
  friend class TCustomWinSocket;
  void Accept();
  void ReadReady(TCustomWinSocket& socket);
  void Disconnected(TCustomWinSocket& socket);
  void Discard(TCustomWinSocket& socket);
  void Settle(TCustomWinSocket& socket, uint64_t receiveCountBefore);
  void PostTidy();
  void Tidy();
  class DispatchScope;

  int32_t port_ = 23;
  uint32_t listenAddress_ = 0;  // INADDR_ANY
  KeepAlive keepAlive_;
  // Out of descriptors: reported once until a client is accepted again.
  bool acceptFailing_ = false;
  UniqueFd listenFd_;
  std::unique_ptr<QSocketNotifier> acceptNotifier_;
  std::vector<std::unique_ptr<TCustomWinSocket>> connections_;
  std::vector<TCustomWinSocket*> connectionPtrs_;

  // A handler may run a nested event loop that delivers further socket
  // events, so connections close while an outer frame still holds them.
  // Closed objects wait here until no event of ours is on the stack.
  int dispatchDepth_ = 0;
  bool tidyPosted_ = false;
  std::vector<TCustomWinSocket*> closing_;  // leave the list when the loop runs again
  std::vector<std::unique_ptr<TCustomWinSocket>> graveyard_;
  std::vector<std::unique_ptr<QSocketNotifier>> retiredNotifiers_;
};

}  // namespace platform
