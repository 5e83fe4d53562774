#include "app/web/WebServer.h"

#include <QFile>
#include <QHostInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <cerrno>
#include <map>

#include "app/web/WebAccess.h"
#include "platform/Ipv4.h"
#include "platform/ServerSocket.h"
#include "platform/SocketErrors.h"
#include "platform/UniqueFd.h"

using Status = QHttpServerResponder::StatusCode;

namespace {

struct Resource {
  const char* path;
  const char* file;
  const char* type;
};
const Resource kResources[] = {
    {"/", ":/web/index.html", "text/html; charset=utf-8"},
    {"/index.html", ":/web/index.html", "text/html; charset=utf-8"},
    {"/panel.js", ":/web/panel.js", "text/javascript; charset=utf-8"},
    {"/panel.css", ":/web/panel.css", "text/css; charset=utf-8"},
};

QByteArray ResourceBytes(const char* file) {
  QFile f(QString::fromLatin1(file));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray JsonText(const char* key, const QString& text) {
  return QJsonDocument(QJsonObject{{QLatin1String(key), text}}).toJson(QJsonDocument::Compact);
}

// Lives as the socket's child: whoever deletes the socket, and however,
// this goes with it. The library drops every connection to the socket's own
// signals when it hands the socket to its WebSocket server.
class Gone : public QObject {
 public:
  Gone(QTcpSocket* socket, std::function<void()> told) : QObject(socket), told_(std::move(told)) {}
  ~Gone() override {
    if (told_) told_();
  }
  void Disarm() { told_ = nullptr; }

 private:
  std::function<void()> told_;
};

}  // namespace

// Accepts connections as the server's own listener would, but first asks
// whether the peer is admitted and whether there is room, and keeps its own
// account of every connection from accept to close, whatever the library
// does with it: each has a deadline by which it has ended, unless it has
// become a watcher.
class TWebListener : public QTcpServer {
 public:
  enum class Stage { Request, Handshake, Watcher };

  TWebListener(TWebServer& server, const TWebServer::Limits& limits)
      : QTcpServer(&server), limits_(limits), server_(server) {}
  ~TWebListener() override {
    // Sockets may outlive the account, as children of this or of a watcher.
    for (auto& [id, link] : links_) {
      if (link.socket) link.gone->Disarm();
    }
  }

  // Closed connections the library kept are counted out first.
  int Open() {
    Sweep();
    return static_cast<int>(links_.size());
  }
  // Upgrades allowed and not yet ended: handshakes and watchers.
  int Upgrades() {
    Sweep();
    return static_cast<int>(std::count_if(links_.begin(), links_.end(), [](const auto& l) {
      return l.second.stage != Stage::Request;
    }));
  }
  // A request began: its connection has the full time again.
  void Touch(QTcpSocket* socket) {
    if (Link* link = Find(socket)) link->deadline->start();
  }
  void Upgrading(QTcpSocket* socket) {
    if (Link* link = Find(socket)) link->stage = Stage::Handshake;
  }
  // The connection under a finished handshake; null when it is not one the
  // account let through.
  QTcpSocket* Watching(const QWebSocket& ws) {
    for (auto& [id, link] : links_) {
      if (link.stage == Stage::Handshake && link.socket && link.peerPort == ws.peerPort() &&
          link.peer == ws.peerAddress()) {
        link.stage = Stage::Watcher;
        link.deadline->stop();
        return link.socket;
      }
    }
    return nullptr;
  }

 protected:
  void incomingConnection(qintptr fd) override {
    platform::UniqueFd owned(static_cast<int>(fd));
    if (Open() >= limits_.connections) return;
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(owned.Get())) {
      delete socket;
      return;
    }
    owned.Release();
    bool ipv4 = false;
    const uint32_t peer = socket->peerAddress().toIPv4Address(&ipv4);
    if (!ipv4 || (server_.OnAdmit && !server_.OnAdmit(peer))) {
      socket->abort();
      delete socket;
      return;
    }
    const uint64_t id = ++lastId_;
    Link& link = links_[id];
    link.socket = socket;
    link.peer = socket->peerAddress();
    link.peerPort = socket->peerPort();
    link.gone = new Gone(socket, [this, id] { Release(id); });
    // Qt stops reading once this much waits unparsed: a request that does
    // not fit never completes and runs into its deadline.
    socket->setReadBufferSize(limits_.requestBytes);
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    link.deadline = new QTimer(this);
    link.deadline->setSingleShot(true);
    link.deadline->setInterval(limits_.requestMs);
    connect(link.deadline, &QTimer::timeout, this, [this, id] { Expire(id); });
    link.deadline->start();
    addPendingConnection(socket);
  }

 private:
  struct Link {
    QPointer<QTcpSocket> socket;
    QHostAddress peer;
    quint16 peerPort = 0;
    Stage stage = Stage::Request;
    QTimer* deadline = nullptr;
    Gone* gone = nullptr;  // valid while socket is
  };

  Link* Find(QTcpSocket* socket) {
    for (auto& [id, link] : links_) {
      if (link.socket == socket) return &link;
    }
    return nullptr;
  }

  void Expire(uint64_t id) {
    const auto it = links_.find(id);
    if (it == links_.end()) return;
    if (it->second.socket) it->second.socket->abort();
    Release(id);
  }

  // Ends the account of one connection, once. A closed socket that neither
  // the library nor a watcher will delete is deleted here.
  void Release(uint64_t id) {
    const auto it = links_.find(id);
    if (it == links_.end()) return;
    Link link = it->second;
    links_.erase(it);
    link.deadline->deleteLater();
    if (link.socket) {
      link.gone->Disarm();
      if (link.stage != Stage::Watcher) {
        link.socket->abort();
        link.socket->deleteLater();
      }
    }
  }

  void Sweep() {
    std::vector<uint64_t> ended;
    for (const auto& [id, link] : links_) {
      if (!link.socket || link.socket->state() == QAbstractSocket::UnconnectedState) {
        ended.push_back(id);
      }
    }
    for (const uint64_t id : ended) Release(id);
  }

  TWebServer::Limits limits_;
  TWebServer& server_;
  std::map<uint64_t, Link> links_;
  uint64_t lastId_ = 0;
};

TWebServer::TWebServer(Engine& engine, QObject* parent) : TWebServer(engine, Limits{}, parent) {}

TWebServer::TWebServer(Engine& engine, Limits limits, QObject* parent)
    : QAbstractHttpServer(parent),
      limits_(limits),
      panel_(engine),
      hostNames_(HostNames()),
      pushTimer_(new QTimer(this)) {
  // The library warns on stderr of every WebSocket handshake it is told to
  // refuse: a foreign page could fill the journal with them.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.httpserver.warning=false"));
  pushTimer_->setInterval(limits_.pushIntervalMs);
  connect(pushTimer_, &QTimer::timeout, this, &TWebServer::Push);
  connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &TWebServer::TakeWatchers);
}

TWebServer::~TWebServer() {
  for (Watcher& w : watchers_) {
    w.socket->disconnect(this);
    w.socket->abort();
    delete w.socket;
  }
}

QStringList TWebServer::HostNames() {
  QStringList names{QStringLiteral("localhost")};
  const QString own = QHostInfo::localHostName().toLower();
  if (!own.isEmpty()) names << own << own + QStringLiteral(".local");
  return names;
}

void TWebServer::Listen(uint32_t address, uint16_t port) {
  // The same listening socket as the TCP server's, and the same errors. The
  // buffer sizes are taken over by every connection: what the kernel holds
  // for a peer that does not read, or sends more than is read, before our
  // own bounds see it.
  platform::UniqueFd fd = platform::ListeningSocket(address, port, limits_.kernelBufferBytes);
  auto* listener = new TWebListener(*this, limits_);
  if (!listener->setSocketDescriptor(fd.Get())) {
    delete listener;
    throw platform::SocketError(EBADF, "listen");
  }
  fd.Release();
  listener_ = listener;
  address_ = address;
  bind(listener);
}

uint16_t TWebServer::BoundPort() const {
  return listener_ ? listener_->serverPort() : 0;
}

QString TWebServer::Url() const {
  return QStringLiteral("http://%1:%2/")
      .arg(QString::fromStdString(platform::FormatIPv4(address_)))
      .arg(BoundPort());
}

bool TWebServer::Pushing() const {
  return pushTimer_->isActive();
}

int TWebServer::Connections() const {
  return listener_ ? listener_->Open() : 0;
}

bool TWebServer::MayUpgrade(const QHttpServerRequest& request, QTcpSocket* socket) const {
  const QByteArray host = request.value("host");
  // A handshake not yet finished holds its place as a watcher would: many
  // sent at once cannot all pass while none has been handed over.
  return request.url().path() == QLatin1String("/ws") &&
         HostAllowed(host, BoundPort(), hostNames_) && SameOrigin(request.value("origin"), host) &&
         listener_->Upgrades() < limits_.watchers &&
         socket->state() == QAbstractSocket::ConnectedState;
}

bool TWebServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  listener_->Touch(socket);
  // The library asks here about a handshake before it takes the connection,
  // with the request still unread in the socket; a request it will answer
  // itself has been taken from the socket already. An Upgrade header alone,
  // without "Connection: Upgrade", is such a request.
  if (socket->isTransactionStarted()) {
    // True hands the connection to the WebSocket server, which must finish
    // the handshake before the connection's deadline; false answers it in
    // missingHandler.
    if (!MayUpgrade(request, socket)) return false;
    listener_->Upgrading(socket);
    return true;
  }
  Answer(request, socket, false);
  return true;
}

void TWebServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  Answer(request, socket, true);
}

void TWebServer::Answer(const QHttpServerRequest& request, QTcpSocket* socket, bool upgrade) {
  // Replies a browser does not read are not piled up for it. The library
  // would go on to read the requests that wait, from a closed socket, and
  // warn of each: it is told none is left.
  if (socket->bytesToWrite() > limits_.unansweredBytes) {
    QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    socket->abort();
    return;
  }
  const QByteArray host = request.value("host");
  const QString path = request.url().path();
  const auto method = request.method();
  const bool head = method == QHttpServerRequest::Method::Head;
  const bool get = method == QHttpServerRequest::Method::Get || head;
  const bool post = method == QHttpServerRequest::Method::Post;

  Status status = Status::Ok;
  QByteArray body, type = "application/json";
  QByteArray allow;
  const auto refuse = [&](Status s, const QString& text) {
    status = s;
    body = JsonText("error", text);
    type = "application/json";
  };
  const Resource* resource = nullptr;
  for (const Resource& r : kResources) {
    if (path == QLatin1String(r.path)) resource = &r;
  }

  if (!HostAllowed(host, BoundPort(), hostNames_)) {
    refuse(Status::Forbidden, QStringLiteral("Host nicht erlaubt"));
  } else if (resource) {
    if (get) {
      body = ResourceBytes(resource->file);
      type = resource->type;
    } else {
      allow = "GET";
      refuse(Status::MethodNotAllowed, QStringLiteral("Nur GET"));
    }
  } else if (path == QLatin1String("/api/state")) {
    if (get) {
      body = panel_.StateJson();
    } else {
      allow = "GET";
      refuse(Status::MethodNotAllowed, QStringLiteral("Nur GET"));
    }
  } else if (path == QLatin1String("/api/message")) {
    if (!post) {
      // Nothing changes by a GET, not even one a link or an image sends.
      allow = "POST";
      refuse(Status::MethodNotAllowed, QStringLiteral("Nur POST"));
    } else if (!SameOrigin(request.value("origin"), host)) {
      refuse(Status::Forbidden, QStringLiteral("Origin nicht erlaubt"));
    } else if (!request.value("content-type").startsWith("application/json")) {
      refuse(Status::UnsupportedMediaType, QStringLiteral("Nur application/json"));
    } else if (request.body().size() > limits_.bodyBytes) {
      refuse(Status::PayloadTooLarge, QStringLiteral("Anfrage zu groß"));
    } else {
      const TWebPanel::Result result = panel_.Apply(request.body());
      status = static_cast<Status>(result.status);
      body = result.text.isEmpty() ? QByteArray("{\"ok\":true}") : JsonText("error", result.text);
    }
  } else if (path == QLatin1String("/ws")) {
    if (!upgrade) {
      refuse(Status::UpgradeRequired, QStringLiteral("Nur WebSocket"));
    } else if (!SameOrigin(request.value("origin"), host)) {
      refuse(Status::Forbidden, QStringLiteral("Origin nicht erlaubt"));
    } else {
      refuse(Status::ServiceUnavailable, QStringLiteral("Zu viele Beobachter"));
    }
  } else {
    refuse(Status::NotFound, QStringLiteral("Nicht gefunden"));
  }

  QHttpServerResponder responder = makeResponder(request, socket);
  responder.writeStatusLine(status);
  responder.writeHeader("Content-Type", type);
  responder.writeHeader("Content-Length", QByteArray::number(body.size()));
  // Only the page's own script, style and push channel; no frames around it.
  responder.writeHeader("Content-Security-Policy",
                        "default-src 'none'; script-src 'self'; style-src 'self'; "
                        "img-src 'self'; connect-src 'self'; base-uri 'none'; "
                        "form-action 'none'; frame-ancestors 'none'");
  responder.writeHeader("X-Content-Type-Options", "nosniff");
  responder.writeHeader("Referrer-Policy", "no-referrer");
  responder.writeHeader("Cache-Control", "no-store");
  if (!allow.isEmpty()) responder.writeHeader("Allow", allow);
  // A HEAD is told the length a GET would get, and nothing more.
  responder.writeBody(head ? QByteArray() : body);
}

void TWebServer::TakeWatchers() {
  while (hasPendingWebSocketConnections()) {
    std::unique_ptr<QWebSocket> taken = nextPendingWebSocketConnection();
    if (!taken) continue;
    QTcpSocket* connection = listener_->Watching(*taken);
    if (!connection || Watchers() >= limits_.watchers) {
      taken->abort();
      continue;
    }
    QWebSocket* socket = taken.release();
    socket->setParent(this);
    // The page sends nothing on this channel.
    socket->setMaxAllowedIncomingFrameSize(1024);
    socket->setMaxAllowedIncomingMessageSize(1024);
    watchers_.push_back(Watcher{socket, connection, QElapsedTimer()});
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { Forget(socket); });
    // Queued behind the WebSocket's own reading: by then the answers to
    // what was read, pongs included, wait to be sent.
    connect(
        connection, &QTcpSocket::readyRead, this, [this, socket] { CheckOverrun(socket); },
        Qt::QueuedConnection);
    Send(watchers_.back(), panel_.StateJson());
  }
  if (!watchers_.empty() && !pushTimer_->isActive()) pushTimer_->start();
}

void TWebServer::Forget(QWebSocket* socket) {
  const auto before = watchers_.size();
  std::erase_if(watchers_, [socket](const Watcher& w) { return w.socket == socket; });
  if (watchers_.size() != before) socket->deleteLater();
  if (watchers_.empty()) pushTimer_->stop();
}

qint64 TWebServer::Unsent(const Watcher& w) {
  return w.connection ? w.connection->bytesToWrite() : 0;
}

void TWebServer::CheckOverrun(QWebSocket* socket) {
  const auto entry = std::find_if(watchers_.begin(), watchers_.end(),
                                  [socket](const Watcher& w) { return w.socket == socket; });
  // Its disconnect forgets it, and with it this entry.
  if (entry != watchers_.end() && Unsent(*entry) > limits_.overrunBytes) socket->abort();
}

void TWebServer::Send(Watcher& w, const QByteArray& state) {
  if (Unsent(w) > limits_.unsentBytes) {
    if (!w.behind.isValid()) w.behind.start();
    return;
  }
  w.behind.invalidate();
  w.socket->sendTextMessage(QString::fromUtf8(state));
  ++pushes_;
}

void TWebServer::Push() {
  if (watchers_.empty()) {
    pushTimer_->stop();
    return;
  }
  const QByteArray state = panel_.StateJson();
  std::vector<QWebSocket*> gone;
  for (Watcher& w : watchers_) {
    Send(w, state);
    if ((w.behind.isValid() && w.behind.elapsed() > limits_.stalledMs) ||
        Unsent(w) > limits_.overrunBytes) {
      gone.push_back(w.socket);
    }
  }
  // A browser that stopped reading is let go; its disconnect forgets it.
  for (QWebSocket* socket : gone) socket->abort();
}
