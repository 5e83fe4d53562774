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
#include <cerrno>

#include "app/web/WebAccess.h"
#include "platform/Ipv4.h"
#include "platform/ServerSocket.h"
#include "platform/SocketErrors.h"
#include "platform/UniqueFd.h"

using Status = QHttpServerResponder::StatusCode;

namespace {

const char kDeadline[] = "tivaloDeadline";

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

// Restarts the time the connection has for its next request.
void Touch(QTcpSocket* socket) {
  if (auto* timer = socket->findChild<QTimer*>(QLatin1String(kDeadline))) timer->start();
}

QByteArray JsonText(const char* key, const QString& text) {
  return QJsonDocument(QJsonObject{{QLatin1String(key), text}}).toJson(QJsonDocument::Compact);
}

}  // namespace

// Accepts connections as the server's own listener would, but first asks
// whether the peer is admitted and whether there is room, and bounds what
// each connection may send and how long it may take.
class TWebListener : public QTcpServer {
 public:
  TWebListener(TWebServer& server, const TWebServer::Limits& limits)
      : QTcpServer(&server), server_(server), limits_(limits) {}
  int open = 0;

 protected:
  void incomingConnection(qintptr fd) override {
    platform::UniqueFd owned(static_cast<int>(fd));
    if (open >= limits_.connections) return;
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
    ++open;
    connect(socket, &QObject::destroyed, this, [this] { --open; });
    // Qt stops reading once this much waits unparsed: a request that does
    // not fit never completes and runs into its deadline.
    socket->setReadBufferSize(limits_.requestBytes);
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    auto* deadline = new QTimer(socket);
    deadline->setObjectName(QLatin1String(kDeadline));
    deadline->setSingleShot(true);
    deadline->setInterval(limits_.requestMs);
    connect(deadline, &QTimer::timeout, socket, &QTcpSocket::abort);
    deadline->start();
    addPendingConnection(socket);
  }

 private:
  TWebServer& server_;
  TWebServer::Limits limits_;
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
  // The same listening socket as the TCP server's, and the same errors.
  platform::UniqueFd fd = platform::ListeningSocket(address, port);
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

bool TWebServer::MayUpgrade(const QHttpServerRequest& request) const {
  const QByteArray host = request.value("host");
  return request.url().path() == QLatin1String("/ws") &&
         HostAllowed(host, BoundPort(), hostNames_) && SameOrigin(request.value("origin"), host) &&
         Watchers() < limits_.watchers;
}

bool TWebServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  Touch(socket);
  if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
    // True hands the connection to the WebSocket server; false answers it
    // in missingHandler.
    if (!MayUpgrade(request)) return false;
    if (auto* timer = socket->findChild<QTimer*>(QLatin1String(kDeadline))) timer->stop();
    return true;
  }
  Answer(request, socket);
  return true;
}

void TWebServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  Answer(request, socket);
}

void TWebServer::Answer(const QHttpServerRequest& request, QTcpSocket* socket) {
  // Replies a browser does not read are not piled up for it.
  if (socket->bytesToWrite() > limits_.unansweredBytes) {
    socket->abort();
    return;
  }
  const QByteArray host = request.value("host");
  const QString path = request.url().path();
  const auto method = request.method();
  const bool get = method == QHttpServerRequest::Method::Get;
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
    const bool upgrade = request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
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
  responder.writeBody(body);
}

void TWebServer::TakeWatchers() {
  while (hasPendingWebSocketConnections()) {
    std::unique_ptr<QWebSocket> taken = nextPendingWebSocketConnection();
    if (!taken) continue;
    QWebSocket* socket = taken.release();
    socket->setParent(this);
    // The page sends nothing on this channel.
    socket->setMaxAllowedIncomingFrameSize(1024);
    socket->setMaxAllowedIncomingMessageSize(1024);
    watchers_.push_back(Watcher{socket, 0, QElapsedTimer()});
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { Forget(socket); });
    connect(socket, &QWebSocket::bytesWritten, this, [this, socket](qint64 n) {
      for (Watcher& w : watchers_) {
        if (w.socket == socket) w.unsent = std::max<qint64>(0, w.unsent - n);
      }
    });
    Send(watchers_.back(), panel_.StateJson());
  }
  if (!watchers_.empty() && !pushTimer_->isActive()) pushTimer_->start();
}

void TWebServer::Forget(QWebSocket* socket) {
  std::erase_if(watchers_, [socket](const Watcher& w) { return w.socket == socket; });
  socket->deleteLater();
  if (watchers_.empty()) pushTimer_->stop();
}

void TWebServer::Send(Watcher& w, const QByteArray& state) {
  if (w.unsent > limits_.unsentBytes) {
    if (!w.behind.isValid()) w.behind.start();
    return;
  }
  w.behind.invalidate();
  w.unsent += w.socket->sendTextMessage(QString::fromUtf8(state));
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
    if (w.behind.isValid() && w.behind.elapsed() > limits_.stalledMs) gone.push_back(w.socket);
  }
  // A browser that stopped reading is let go; its disconnect forgets it.
  for (QWebSocket* socket : gone) socket->abort();
}
