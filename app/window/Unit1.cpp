/*
 * Builds a fixed-size window by hand and keeps it in step with the engine, which holds the state.
 * Edits reach the engine as ANSI text and clicks as calls; its changed signal comes back to
 * ShowState, which compares the engine's lines with the copies last shown and rewrites those that
 * differ. The frameDone signal refreshes only the servo widths, under a time limit. The port list
 * is refilled with the box's signals blocked, so a refill is not taken for the user's typing.
 */
#include "app/window/Unit1.h"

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

TForm1* Form1 = nullptr;

using platform::AnsiToQString;
using platform::Utf8ToAnsi;

namespace {

void SetCaption(QLabel* label, const std::string& ansi) {
  // The label draws one line per line break; CR LF is the text's own break.
  QString text = AnsiToQString(ansi);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  label->setText(text);
}

std::string Text(const QString& text) {
  return Utf8ToAnsi(text.toStdString());
}

// The size is in pixels, not points, because the controls sit at fixed pixel positions and the
// text must not grow with the screen's DPI.
QFont WindowFont(int pixels, bool bold) {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// A status line at the bottom of the window, cut to fit, whole in the tooltip.
void SetStatusLine(QLabel* label, const std::string& ansi) {
  // The cut uses the label's present font and width, so both must be set before this is called.
  // The tooltip gets the uncut text.
  const QString text = AnsiToQString(ansi);
  label->setToolTip(text);
  label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, label->width()));
}

// The port list is read again each time it is opened: a card's driver may
// have been loaded since.
class PortBox final : public QComboBox {
 public:
  using QComboBox::QComboBox;
  std::function<void()> BeforePopup;

  // The hook runs before the base class opens the list, so ports found by it are already in the
  // popup.
  void showPopup() override {
    if (BeforePopup) BeforePopup();
    QComboBox::showPopup();
  }
};

}  // namespace

TForm1::TForm1(Engine& engine, platform::IHostLookup& hostLookup, QWidget* parent)
    : QWidget(parent),
      ServerSocket(engine.ServerSocket),
      Timer1(engine.Timer1),
      Timerstart(engine.Timerstart),
      engine_(engine),
      hostLookup_(hostLookup) {
  // The controls come first, since ShowState and startup write to labels that are uninitialised
  // pointers until CreateControls has run.
  CreateControls();
  connect(&engine_, &Engine::changed, this, &TForm1::ShowState);
  connect(&engine_, &Engine::frameDone, this, &TForm1::ShowServoWidths);
  platform::Dispatch([this] { startup(this); });
}

TForm1::~TForm1() = default;

void TForm1::CreateControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Tivalo Server"));
  setFont(WindowFont(11, false));
  // A 428 x 482 window less a 4-pixel frame and a 30-pixel title bar.
  setFixedSize(420, 448);
  // Without a primary screen the window is not moved, and its position is left to the window
  // system.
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
    // Grows in either direction but never shrinks: a hint of 96 x 18 against a given 85 x 20
    // results in 96 x 20.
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
  // Null means not created yet. ShowWebAddress, ShowState and ShowServoWidths test these before
  // making a label, and AddBottomLine counts the first two to place the next line.
  WebLabel = nullptr;
  MqttLabel = nullptr;
  ServoWidthsLabel = nullptr;

  // The boxes show what the engine will start with, and tell it each change.
  Editport = new QLineEdit(AnsiToQString(engine_.PortText()), this);
  connect(Editport, &QLineEdit::textChanged, this,
          [this](const QString& text) { engine_.SetPortText(Text(text)); });
  Editport->setObjectName(QStringLiteral("Editport"));
  Editport->setGeometry(32, 264, 41, 21);

  auto* portBox = new PortBox(this);
  Port = portBox;
  Port->setObjectName(QStringLiteral("Port"));
  Port->setGeometry(24, 336, 113, 21);
  Port->setEditable(true);
  Port->setInsertPolicy(QComboBox::NoInsert);
  // The order matters: the list is filled and its first entry selected while nothing is connected
  // to the box yet, then the engine's own text replaces that entry if it differs. Connecting
  // earlier would let the first entry overwrite the engine's choice.
  RefreshPortList();
  Port->setCurrentIndex(0);
  if (Text(Port->currentText()) != engine_.LptText()) {
    Port->setEditText(AnsiToQString(engine_.LptText()));
  }
  portBox->BeforePopup = [this] { RefreshPortList(); };
  connect(Port, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    engine_.SetLptText(Text(text));
    ShowPortTip();
  });
  // The completer exists only because the box was made editable above; on a box that is not
  // editable this pointer would be null.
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
  engine_.RefreshPortItems();
  ShowPortList();
}

// Refills the box only if the engine's items differ from those shown, which leaves an unchanged
// list and its selection alone. The tooltip is looked up again in either case.
void TForm1::ShowPortList() {
  const std::vector<TPortItem>& items = engine_.PortItems();
  if (items != shownItems_) {
    // The first fill is before the box shows the engine's choice.
    const bool first = shownItems_.empty();
    const QString text = Port->currentText();
    // Clearing and adding change the current text several times; unblocked, each change would
    // reach the engine as a new port. The engine is told once at the end instead.
    const QSignalBlocker quiet(Port);
    Port->clear();
    for (const TPortItem& item : items) {
      Port->addItem(AnsiToQString(item.text));
      if (!item.tooltip.empty()) {
        Port->setItemData(Port->count() - 1, QString::fromStdString(item.tooltip), Qt::ToolTipRole);
      }
    }
    // Stored before the engine is told, so that a ShowState run during that call finds the lists
    // equal and does not refill again.
    shownItems_ = items;
    // Puts back what the box held, even if that port has left the list. If it held nothing, the
    // text the refill left stands, and the engine receives that.
    if (!text.isEmpty()) Port->setEditText(text);
    if (!first) engine_.SetLptText(Text(Port->currentText()));
  }
  ShowPortTip();
}

void TForm1::ShowPortTip() {
  // Only an exact match with an item's text finds its tooltip; for a port typed by hand that is
  // not in the list, the old tooltip is cleared.
  const std::string text = Text(Port->currentText());
  for (const TPortItem& item : shownItems_) {
    if (item.text == text) {
      Port->setToolTip(QString::fromStdString(item.tooltip));
      return;
    }
  }
  Port->setToolTip({});
}

bool TForm1::event(QEvent* e) {
  // The separator is read again when the locale changes while the program runs; the base class
  // still gets the event.
  if (e->type() == QEvent::LocaleChange) platform::ReadDecimalSeparatorFromLocale();
  return QWidget::event(e);
}

void TForm1::startup(QObject*) {
  SetCaption(IPname, localips(hostLookup_));
  engine_.BeginCountdown();
}

// Follows the engine: every line as it says it, the bottom ones cut to fit.
void TForm1::ShowState() {
  if (engine_.StatusLine() != shownStatus_) {
    shownStatus_ = engine_.StatusLine();
    SetCaption(Status, shownStatus_);
  }
  if (engine_.ConnectionLine() != shownConnection_) {
    shownConnection_ = engine_.ConnectionLine();
    SetCaption(DataLabel, shownConnection_);
  }
  // Before the first start the bottom line names the program.
  if (engine_.OutputLine() != shownOutput_) {
    shownOutput_ = engine_.OutputLine();
    SetStatusLine(Label4, shownOutput_);
  }
  // Both texts share one tooltip, so a change in either redoes both. SetStatusLine first resets
  // the tooltip to the realtime line alone, which also removes a counter text that has become
  // empty.
  if (engine_.RealtimeLine() != shownRealtime_ ||
      engine_.CounterReadShown() != shownCounterRead_) {
    shownRealtime_ = engine_.RealtimeLine();
    shownCounterRead_ = engine_.CounterReadShown();
    SetStatusLine(RealtimeLabel, shownRealtime_);
    // The timing of the pulses belongs with their priority; no room below.
    if (!shownCounterRead_.empty()) {
      RealtimeLabel->setToolTip(AnsiToQString(shownRealtime_) + QLatin1Char('\n') +
                                AnsiToQString(shownCounterRead_));
    }
  }
  if (engine_.ServoSummary() != shownSummary_) {
    shownSummary_ = engine_.ServoSummary();
    // Does by hand what SetStatusLine does, because the summary is already a QString and needs no
    // ANSI conversion.
    LimitsLabel->setToolTip(shownSummary_);
    LimitsLabel->setText(
        LimitsLabel->fontMetrics().elidedText(shownSummary_, Qt::ElideRight, LimitsLabel->width()));
  }
  if (engine_.MqttLine() != shownMqtt_) {
    shownMqtt_ = engine_.MqttLine();
    // The shown copy starts empty, so the label and its extra window height appear only with the
    // first text that is not empty.
    if (MqttLabel == nullptr) MqttLabel = AddBottomLine("MqttLabel");
    SetStatusLine(MqttLabel, shownMqtt_);
  }
  if (engine_.PortItems() != shownItems_) ShowPortList();
  ShowServoWidths();
}

// With --servos the widths pulsed, on one line below the client: a ramp moves
// them every frame, so they are shown at most ten times a second, as the
// control page is.
void TForm1::ShowServoWidths() {
  const int servos = engine_.Servo().Options().servos;
  if (servos == 0) {
    if (ServoWidthsLabel) ServoWidthsLabel->hide();
    return;
  }
  // A call 40 ms after the last drawing returns here, one at 100 ms draws. A missing or hidden
  // label skips the wait, so the line appears at once when servos are turned on.
  if (widthsShown_.isValid() && widthsShown_.elapsed() < 100 && ServoWidthsLabel &&
      !ServoWidthsLabel->isHidden()) {
    return;
  }
  widthsShown_.start();
  if (ServoWidthsLabel == nullptr) {
    ServoWidthsLabel = new QLabel(this);
    ServoWidthsLabel->setObjectName(QStringLiteral("ServoWidthsLabel"));
    ServoWidthsLabel->setGeometry(32, 208, 377, 13);
    ServoWidthsLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  const EngineState state = engine_.State();
  SetStatusLine(ServoWidthsLabel, "Pulse " + FormatWidths(state.pulsed, state.channels) + " ms");
  ServoWidthsLabel->show();
}

// This handler and those for starting, stopping and the sockets leave the work to the engine and
// touch no label; the window follows through the engine's signals.
void TForm1::countdownstart(QObject*) {
  engine_.CountdownTick();
}

void TForm1::start(QObject*) {
  engine_.StartByHand();
}

void TForm1::startdo() {
  engine_.Start();
}

void TForm1::ShowWebAddress(const std::string& ansi) {
  // The line is added on the first call; a later call replaces its text.
  if (WebLabel == nullptr) WebLabel = AddBottomLine("WebLabel");
  SetStatusLine(WebLabel, ansi);
  platform::WriteStderrLine(platform::AnsiToUtf8(ansi), platform::LogPriority::Info);
}

// The window grows by a line only when there is a page or a broker to tell of.
QLabel* TForm1::AddBottomLine(const char* name) {
  // The caller stores the new label only after this returns, so the count covers the lines already
  // there. The first line makes the window 466 high and sits at y 442; the second makes it 484 and
  // sits at 460. Whichever of the two comes first takes the upper place.
  const int before = (WebLabel != nullptr) + (MqttLabel != nullptr);
  setFixedSize(420, 466 + 18 * before);
  auto* line = new QLabel(this);
  line->setObjectName(QString::fromLatin1(name));
  line->setGeometry(16, 442 + 18 * before, 396, 13);
  line->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // A child added to a window that is already visible stays hidden until it is shown explicitly.
  line->show();
  return line;
}

void TForm1::Button2Click(QObject*) {
  engine_.Stop();
}

void TForm1::recieve(QObject*, platform::TCustomWinSocket& Socket) {
  engine_.Receive(Socket.ReceiveText());
}

void TForm1::connectedwclient(QObject*, platform::TCustomWinSocket& Socket) {
  engine_.ClientConnected(Socket);
}

void TForm1::disconnectedwclient(QObject*, platform::TCustomWinSocket& Socket) {
  engine_.ClientDisconnected(Socket);
}

void TForm1::generatePWM(QObject*) {
  engine_.Frame();
}
