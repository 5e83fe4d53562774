#pragma once
// The control page's server on the GUI thread, between frames: the page, its
// state, changes by POST, and a WebSocket that pushes the state at most ten
// times a second while anyone watches. Nothing here waits on a browser, and
// what a browser may send, or leave unread, is bounded.
#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QPointer>
#include <QStringList>
#include <QTcpSocket>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/web/WebPanel.h"

class Engine;
class QTimer;
class QWebSocket;
class TWebListener;

class TWebServer : public QAbstractHttpServer {
  Q_OBJECT
 public:
  struct Limits {
    int connections = 32;                 // open at once, watchers included
    int watchers = 8;                     // WebSockets at once
    qint64 requestBytes = 16 * 1024;      // headers and body of one request
    qint64 bodyBytes = 1024;              // of a change
    int requestMs = 10000;                // to send a request, and idle between two
    qint64 unansweredBytes = 256 * 1024;  // replies a browser leaves unread
    // A watcher's unsent frames, whatever they are: updates, the answers to
    // its pings, the closing frame.
    qint64 unsentBytes = 64 * 1024;     // behind by this: no update
    int stalledMs = 10000;              // and dropped after so long behind
    qint64 overrunBytes = 256 * 1024;   // dropped at once; only its own pings get here
    int kernelBufferBytes = 64 * 1024;  // each way per connection (Linux doubles it)
    int pushIntervalMs = 100;
  };

  explicit TWebServer(Engine& engine, QObject* parent = nullptr);
  TWebServer(Engine& engine, Limits limits, QObject* parent = nullptr);
  ~TWebServer() override;

  // Listens on the IPv4 address (host byte order) and port, 0 for one the
  // system picks; throws ESocketError naming "socket", "bind" or "listen".
  void Listen(uint32_t address, uint16_t port);
  uint16_t BoundPort() const;
  // http://address:port/
  QString Url() const;

  // Asked with the peer's IPv4 address as each connection is accepted; false
  // closes it before a byte is read. Unset admits everyone.
  std::function<bool(uint32_t peerAddress)> OnAdmit;

  TWebPanel& Panel() { return panel_; }
  int Watchers() const { return static_cast<int>(watchers_.size()); }
  // Connections held, from accept to close: requests, handshakes, watchers.
  int Connections() const;
  bool Pushing() const;
  // State texts sent on the push channel so far.
  uint64_t Pushes() const { return pushes_; }

  // Host names beside IPv4 addresses that requests may use: localhost and the
  // machine's name.
  static QStringList HostNames();

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  struct Watcher {
    QWebSocket* socket;
    QPointer<QTcpSocket> connection;  // what it writes to, and what waits there
    QElapsedTimer behind;             // valid while over unsentBytes
  };
  bool MayUpgrade(const QHttpServerRequest& request, QTcpSocket* socket) const;
  // upgrade: the library asked before handing the connection over.
  void Answer(const QHttpServerRequest& request, QTcpSocket* socket, bool upgrade);
  void TakeWatchers();
  void Push();
  void Send(Watcher& watcher, const QByteArray& state);
  static qint64 Unsent(const Watcher& watcher);
  void CheckOverrun(QWebSocket* socket);
  void Forget(QWebSocket* socket);

  Limits limits_;
  TWebPanel panel_;
  TWebListener* listener_ = nullptr;
  uint32_t address_ = 0;
  QStringList hostNames_;
  std::vector<Watcher> watchers_;
  QTimer* pushTimer_;
  uint64_t pushes_ = 0;
};
