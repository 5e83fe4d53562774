#include "app/Unit1.h"

#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <functional>

#include "app/Version.h"
#include "platform/Ansi.h"
#include "platform/Application.h"
#include "platform/Convert.h"

TPulseSettings PulseSettings{};
int32_t LPTAddress = 0x378;
int32_t StartCountdown = 10;
TForm1* Form1 = nullptr;

using platform::AnsiToQString;
using platform::Utf8ToAnsi;

namespace {

const std::string kGreeting = "Server is running!";

void SetCaption(QLabel* label, const std::string& ansi) {
  // The label draws one line per line break; CR LF is the text's own break.
  QString text = AnsiToQString(ansi);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  label->setText(text);
}

std::string Text(const QString& text) {
  return Utf8ToAnsi(text.toStdString());
}

QFont WindowFont(int pixels, bool bold) {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// A status line at the bottom of the window, cut to fit, whole in the tooltip.
void SetStatusLine(QLabel* label, const std::string& ansi) {
  const QString text = AnsiToQString(ansi);
  label->setToolTip(text);
  label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, label->width()));
}

// The same, and on stderr: said at each start, display or not.
void ShowStatusLine(QLabel* label, const std::string& ansi) {
  SetStatusLine(label, ansi);
  platform::WriteStderrLine(platform::AnsiToUtf8(ansi), platform::LogPriority::Info);
}

// The port list is read again each time it is opened: a card's driver may
// have been loaded since.
class PortBox final : public QComboBox {
 public:
  using QComboBox::QComboBox;
  std::function<void()> BeforePopup;

  void showPopup() override {
    if (BeforePopup) BeforePopup();
    QComboBox::showPopup();
  }
};

std::string Peer(const platform::TCustomWinSocket& socket) {
  return socket.RemoteAddress() + ":" + std::to_string(socket.RemotePort());
}

}  // namespace

TForm1::TForm1(Devices devices, QWidget* parent) : QWidget(parent), devices_(devices) {
  CreateControls();

  ServerSocket = new platform::TServerSocket(this);
  ServerSocket->SetPort(23);
  ServerSocket->OnClientConnect = [this](platform::TCustomWinSocket& s) {
    connectedwclient(ServerSocket, s);
  };
  ServerSocket->OnClientDisconnect = [this](platform::TCustomWinSocket& s) {
    disconnectedwclient(ServerSocket, s);
  };
  ServerSocket->OnClientRead = [this](platform::TCustomWinSocket& s) { recieve(ServerSocket, s); };
  Timer1 = new platform::TTimer(kFrameIntervalMs, this);
  Timer1->OnTimer = [this] { generatePWM(Timer1); };
  Timerstart = new platform::TTimer(1000, this);
  Timerstart->OnTimer = [this] { countdownstart(Timerstart); };

  platform::Dispatch([this] { startup(this); });
}

TForm1::~TForm1() {
  // The server closes its connections before the writer is released.
  delete ServerSocket;
  ServerSocket = nullptr;
  if (devices_.Realtime) devices_.Realtime->Leave();
}

void TForm1::CreateControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Tivalo Server"));
  setFont(WindowFont(11, false));
  // A 428 x 482 window less a 4-pixel frame and a 30-pixel title bar.
  setFixedSize(420, 448);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }

  auto label = [this](const char* name, int x, int y, int w, int h, const char* text,
                      const QFont& font) {
    auto* l = new QLabel(QString::fromUtf8(text), this);
    l->setObjectName(QString::fromLatin1(name));
    l->setFont(font);
    l->setGeometry(x, y, w, h);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
  };
  // Headings size themselves to their text, since the substitute font may be
  // wider than the one the sizes were taken with.
  auto heading = [&](const char* name, int x, int y, int w, int h, const char* text,
                     const QFont& font) {
    QLabel* l = label(name, x, y, w, h, text, font);
    l->resize(l->sizeHint().expandedTo(QSize(w, h)));
    return l;
  };
  const QFont plain = font();
  Label1 = heading("Label1", 120, 40, 85, 20, "IP-Adress:", WindowFont(16, true));
  IPname = label("IPname", 8, 72, 401, 17, "", WindowFont(13, true));
  Label2 = heading("Label2", 32, 160, 26, 13, "Data:", plain);
  DataLabel = label("DataLabel", 32, 184, 233, 17, "N/A", plain);
  L3 = heading("L3", 32, 240, 70, 13, "Netzwerk Port:", plain);
  Label3 = heading("Label3", 32, 312, 42, 13, "LPT-Port", plain);
  Status = label("Status", 24, 384, 377, 17, "", WindowFont(13, true));
  Label4 =
      label("Label4", 16, 424, 396, 13, ("Tivalo Server " + std::string(kVersion)).c_str(), plain);
  RealtimeLabel = label("RealtimeLabel", 16, 406, 396, 13, "", plain);
  LimitsLabel = label("LimitsLabel", 24, 364, 377, 13, "", plain);
  WebLabel = nullptr;

  Editport = new QLineEdit(QStringLiteral("23"), this);
  Editport->setObjectName(QStringLiteral("Editport"));
  Editport->setGeometry(32, 264, 41, 21);

  auto* portBox = new PortBox(this);
  Port = portBox;
  Port->setObjectName(QStringLiteral("Port"));
  Port->setGeometry(24, 336, 113, 21);
  Port->setEditable(true);
  Port->setInsertPolicy(QComboBox::NoInsert);
  RefreshPortList();
  Port->setCurrentIndex(0);
  portBox->BeforePopup = [this] { RefreshPortList(); };
  connect(Port, &QComboBox::currentTextChanged, this, [this] { ShowPortTip(); });
  Port->completer()->setCompletionMode(QCompleter::InlineCompletion);
  Port->completer()->setCaseSensitivity(Qt::CaseInsensitive);

  Button1 = new QPushButton(QStringLiteral("Start"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(240, 272, 121, 33);
  connect(Button1, &QPushButton::clicked, this,
          [this] { platform::Dispatch([this] { start(Button1); }); });

  Button2 = new QPushButton(QStringLiteral("Stop"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button2->setGeometry(240, 320, 121, 25);
  connect(Button2, &QPushButton::clicked, this,
          [this] { platform::Dispatch([this] { Button2Click(Button2); }); });

  setTabOrder(Editport, Button1);
  setTabOrder(Button1, Button2);
  setTabOrder(Button2, Port);
  Editport->setFocus();
}

void TForm1::RefreshPortList() {
  std::vector<TPortItem> items = ReadPortItems(devices_.Inventory);
  if (items != portItems_) {
    const QString text = Port->currentText();
    const QSignalBlocker quiet(Port);
    Port->clear();
    for (const TPortItem& item : items) {
      Port->addItem(AnsiToQString(item.text));
      if (!item.tooltip.empty()) {
        Port->setItemData(Port->count() - 1, QString::fromStdString(item.tooltip), Qt::ToolTipRole);
      }
    }
    portItems_ = std::move(items);
    if (!text.isEmpty()) Port->setEditText(text);
  }
  ShowPortTip();
}

void TForm1::ShowPortTip() {
  const std::string text = Text(Port->currentText());
  for (const TPortItem& item : portItems_) {
    if (item.text == text) {
      Port->setToolTip(QString::fromStdString(item.tooltip));
      return;
    }
  }
  Port->setToolTip({});
}

bool TForm1::event(QEvent* e) {
  if (e->type() == QEvent::LocaleChange) platform::ReadDecimalSeparatorFromLocale();
  return QWidget::event(e);
}

void TForm1::startup(QObject*) {
  SetCaption(IPname, localips(devices_.HostLookup));
  Timerstart->SetEnabled(true);
}

void TForm1::SetStatusEcho(std::function<void(const std::string&)> echo,
                           platform::RateLimiter connectionLines) {
  echo_ = std::move(echo);
  connectionLines_.emplace(std::move(connectionLines));
}

void TForm1::SetStatus(const std::string& ansi) {
  SetCaption(Status, ansi);
  if (echo_) echo_(platform::AnsiToUtf8(ansi));
}

void TForm1::SetConnectionText(const std::string& ansi, const std::string& detail) {
  SetCaption(DataLabel, ansi);
  // A storm of connects must not flood the log.
  if (!echo_ || !connectionLines_->Allow()) return;
  std::string line = platform::AnsiToUtf8(ansi) + " (" + detail + ")";
  if (const uint64_t left = connectionLines_->TakeSuppressed()) {
    line += "; " + std::to_string(left) + " weitere nicht gemeldet";
  }
  echo_(line);
}

void TForm1::countdownstart(QObject*) {
  --StartCountdown;
  const std::string text = "Programmstart in " + platform::IntToStr(StartCountdown) + " sec";
  // Once on stderr: a line a second would say nothing new.
  if (countdownEchoed_) {
    SetCaption(Status, text);
  } else {
    countdownEchoed_ = true;
    SetStatus(text);
  }
  if (StartCountdown == 0) {
    Timerstart->SetEnabled(false);
    startdo();
  }
}

void TForm1::start(QObject*) {
  Timerstart->SetEnabled(false);
  startdo();
}

void TForm1::startdo() {
  const char* step = "Netzwerk-Port ungültig";
  try {
    ServerSocket->SetPort(platform::StrToInt(Text(Editport->text())));
    step = "Server-Start fehlgeschlagen";
    ServerSocket->SetActive(true);
  } catch (...) {
    // Still listening: a refused change leaves the program running as it was.
    // The error itself is the one line on stderr.
    if (!ServerSocket->Active())
      SetCaption(Status, Utf8ToAnsi(std::string("Programm gestoppt: ") + step));
    throw;
  }
  LPTAddress = 0x378;
  RefreshPortList();
  LPTAddress = PortAddressOf(Text(Port->currentText()), portItems_);
  if (!OpenPortOutput()) return;
  EnterRealtime();
  lastValid_ = std::chrono::steady_clock::now();
  idle_ = false;
  Timer1->SetEnabled(true);
  SetStatus(Utf8ToAnsi("Programm läuft"));
}

bool TForm1::OpenPortOutput() {
  // Release the old writer first: it may hold the same device.
  output_ = platform::PortOutput{};
  output_ = devices_.Ports.Open(LPTAddress);
  ShowStatusLine(Label4, output_.description);
  if (!requirePort_ || output_.simulatedBecause.empty()) return true;
  // An unattended rig must not look busy while it drives nothing; the service
  // manager sees the exit code and tries again later.
  const std::string why = output_.simulatedBecause;
  output_ = platform::PortOutput{};
  ServerSocket->SetActive(false);
  platform::WriteStderrLine(
      "tivalo-server: kein Parallelport erreichbar (--require-port), Programmende: " +
      platform::AnsiToUtf8(why));
  QCoreApplication::exit(kExitPortUnavailable);
  return false;
}

void TForm1::EnterRealtime() {
  // The frames run on this thread, and so does everything between them: a
  // frame must start on time as well as last its width.
  if (devices_.Realtime) ShowStatusLine(RealtimeLabel, devices_.Realtime->Enter());
  if (!counterReadLine_.empty()) {
    platform::WriteStderrLine(counterReadLine_, platform::LogPriority::Info);
  }
}

void TForm1::ShowWebAddress(const std::string& ansi) {
  // The window grows by the line only when there is a page to tell of.
  if (WebLabel == nullptr) {
    setFixedSize(420, 466);
    WebLabel = new QLabel(this);
    WebLabel->setObjectName(QStringLiteral("WebLabel"));
    WebLabel->setGeometry(16, 442, 396, 13);
    WebLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    WebLabel->show();
  }
  ShowStatusLine(WebLabel, ansi);
}

void TForm1::Button2Click(QObject*) {
  Timerstart->SetEnabled(false);
  // Switching off runs no disconnect events; the label must not go on
  // saying that a client is connected.
  int dropped = 0;
  for (const platform::TCustomWinSocket* c : ServerSocket->Connections()) dropped += c->Connected();
  ServerSocket->SetActive(false);
  if (dropped > 0) {
    SetConnectionText(
        "Client-Verbindung getrennt!",
        std::to_string(dropped) + (dropped == 1 ? " Client" : " Clients") + " bei Stop");
  }
  Timer1->SetEnabled(false);
  const bool wasRunning = output_.writer != nullptr;
  if (devices_.Realtime) {
    const std::string now = devices_.Realtime->LeaveAndSay();
    if (wasRunning) SetStatusLine(RealtimeLabel, now);
  }
  output_.writer.reset();
  if (wasRunning) SetStatusLine(Label4, "Ausgabe: keine (Programm gestoppt)");
  SetStatus("Programm gestoppt");
}

void TForm1::recieve(QObject*, platform::TCustomWinSocket& Socket) {
  ReceiveMessage(Socket.ReceiveText());
}

void TForm1::ReceiveMessage(const std::string& Text) {
  const TPulseSettings before = PulseSettings;
  try {
    TakeMessage(Text, PulseSettings);
  } catch (...) {
    servo_.ReportClamps(before, PulseSettings, false);
    throw;
  }
  servo_.ReportClamps(before, PulseSettings, true);
  if (PulseSettings.DataValid) NoteValidMessage();
}

void TForm1::SetServo(const ServoOptions& options, ServoControl::Sink sink) {
  // A clamped width is the operator's concern, not an error of the program.
  if (!sink)
    sink = [](const std::string& line) {
      platform::WriteStderrLine(line, platform::LogPriority::Warning);
    };
  servo_ = ServoControl(std::move(sink));
  servo_.Configure(options);
  const QString summary = servo_.Summary();
  LimitsLabel->setToolTip(summary);
  LimitsLabel->setText(
      LimitsLabel->fontMetrics().elidedText(summary, Qt::ElideRight, LimitsLabel->width()));
}

void TForm1::NoteValidMessage() {
  lastValid_ = std::chrono::steady_clock::now();
  if (!idle_) return;
  idle_ = false;
  SetCaption(Status, Utf8ToAnsi("Programm läuft"));
  platform::WriteStderrLine("Pulse laufen wieder: gültige Nachricht erhalten",
                            platform::LogPriority::Info);
}

// Said once when the idle timeout strikes; until then, and after, nothing.
bool TForm1::IdleNow() {
  if (idle_) return true;
  if (idleTimeoutMs_ <= 0 ||
      std::chrono::steady_clock::now() - lastValid_ < std::chrono::milliseconds(idleTimeoutMs_)) {
    return false;
  }
  idle_ = true;
  const std::string ms = platform::IntToStr(idleTimeoutMs_);
  if (servo_.Options().idleAction == IdleAction::Home) {
    // The frames go on, toward the home position.
    SetCaption(Status, "Grundstellung (" + ms + " ms ohne Nachricht)");
    platform::WriteStderrLine("Pulse in Grundstellung: seit " + ms + " ms keine gültige Nachricht",
                              platform::LogPriority::Info);
    return true;
  }
  // The last frame ended on the base byte; a message that failed after its
  // base field may have changed it since.
  if (platform::IPortWriter* port = output_.writer.get()) {
    port->Out32(LPTAddress, static_cast<uint8_t>(PulseSettings.BaseValue));
  }
  SetCaption(Status, "Pulse angehalten (" + ms + " ms ohne Nachricht)");
  platform::WriteStderrLine("Pulse angehalten: seit " + ms + " ms keine gültige Nachricht",
                            platform::LogPriority::Info);
  return true;
}

void TForm1::connectedwclient(QObject*, platform::TCustomWinSocket& Socket) {
  SetConnectionText("mit Client verbunden!", Peer(Socket));
  // The newcomer, whoever else is listed: a failing send then drops only it.
  Socket.SendText(kGreeting);
}

void TForm1::disconnectedwclient(QObject*, platform::TCustomWinSocket& Socket) {
  SetConnectionText("Client-Verbindung getrennt!", Peer(Socket));
}

void TForm1::generatePWM(QObject*) {
  TPulseSettings& s = PulseSettings;
  if (!s.DataValid) {
    s.PulseWidth1 = servo_.Home(0);
    s.PulseWidth2 = servo_.Home(1);
    s.BaseValue = 4;
  }
  if (IdleNow() && !IdleAtHome()) return;
  platform::IPortWriter* port = output_.writer.get();
  if (port == nullptr) return;
  double width1 = idle_ ? servo_.Home(0) : s.PulseWidth1;
  double width2 = idle_ ? servo_.Home(1) : s.PulseWidth2;
  // All of the servo arithmetic, before the first write.
  if (servo_.Active()) servo_.Frame(width1, width2);
  pulsed_ = {width1, width2};
  const auto base = [&] { return static_cast<uint8_t>(s.BaseValue); };
  // Each pulse's measurement is set up before the write that raises it: a
  // slow counter read then costs the gap between the pulses, not their width.
  TPulseClock clock;
  StartPulse(clock);
  port->Out32(LPTAddress, static_cast<uint8_t>(base() + 1));
  waitms(clock, width1);
  port->Out32(LPTAddress, base());
  StartPulse(clock);
  port->Out32(LPTAddress, static_cast<uint8_t>(base() + 2));
  waitms(clock, width2);
  port->Out32(LPTAddress, base());
  if (s.NextPending) {
    s.PulseWidth1 = s.NextPulseWidth1;
    s.PulseWidth2 = s.NextPulseWidth2;
    s.NextPending = false;
  }
  ++frames_;
}
