#include "app/web/WebPanel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "app/engine/Engine.h"
#include "platform/Ansi.h"
#include "platform/Application.h"
#include "platform/Convert.h"
#include "platform/ErrorText.h"

namespace {

QString Line(const std::string& ansi) {
  return platform::AnsiToQString(ansi);
}

QJsonArray Pair(double a, double b) {
  return QJsonArray{a, b};
}

QString IdleName(IdleKind kind) {
  switch (kind) {
    case IdleKind::Stopped:
      return QStringLiteral("stopped");
    case IdleKind::Home:
      return QStringLiteral("home");
    case IdleKind::None:
      break;
  }
  return QStringLiteral("none");
}

QString Decimal(double value) {
  return QString::fromStdString(platform::FloatToStr(value));
}

// In the message an empty field would vanish, a "/" would split one so that
// the next field took its place, and a "d" would start the next pair; a
// control character is no part of a number typed on the page. Such a text is
// refused with the conversion's own words, before anything is stored, even
// where the conversion alone would take it ("$d1" is a hexadecimal base).
bool Shifts(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c == '/' || c == 'd' || u < 0x20 || u == 0x7F;
}

void RefuseShift(const std::string& field, bool integer) {
  if (!field.empty() && std::none_of(field.begin(), field.end(), Shifts)) return;
  if (integer) platform::ThrowNoInteger(field);
  platform::ThrowNoReal(field);
}

}  // namespace

TWebPanel::TWebPanel(Engine& engine) : engine_(engine) {
  fpsClock_.start();
  fpsFrames_ = engine_.Frames();
}

double TWebPanel::FramesPerSecond() {
  const qint64 ms = fpsClock_.elapsed();
  if (ms >= 1000) {
    fps_ = static_cast<double>(engine_.Frames() - fpsFrames_) * 1000.0 / static_cast<double>(ms);
    fpsFrames_ = engine_.Frames();
    fpsClock_.restart();
  }
  return fps_;
}

QByteArray TWebPanel::StateJson() {
  const EngineState state = engine_.State();
  const TPulseSettings& s = state.settings;
  QJsonArray errors;
  for (const EngineState::Error& e : state.errors) {
    errors.append(QJsonObject{{QStringLiteral("time"), e.time.toString(QStringLiteral("HH:mm:ss"))},
                              {QStringLiteral("text"), e.text}});
  }
  QJsonObject servo{
      {QStringLiteral("summary"), state.servoSummary},
      {QStringLiteral("home"), Pair(engine_.Servo().Home(0), engine_.Servo().Home(1))},
      {QStringLiteral("homeOnIdle"), state.servo.idleAction == IdleAction::Home}};
  if (state.servo.limits) {
    const auto& l = *state.servo.limits;
    servo.insert(QStringLiteral("limits"),
                 QJsonArray{Pair(l[0].min, l[0].max), Pair(l[1].min, l[1].max)});
  }
  if (state.servo.speed) {
    servo.insert(QStringLiteral("speed"), Pair((*state.servo.speed)[0], (*state.servo.speed)[1]));
  }
  const QJsonObject json{
      {QStringLiteral("status"), Line(state.status)},
      {QStringLiteral("running"), state.listening},
      {QStringLiteral("pulsing"), state.pulsing},
      {QStringLiteral("output"), Line(state.output)},
      {QStringLiteral("realtime"), Line(state.realtime)},
      {QStringLiteral("counterRead"), Line(state.counterRead)},
      {QStringLiteral("connection"), Line(state.connection)},
      {QStringLiteral("mqtt"), Line(state.mqtt)},
      {QStringLiteral("clients"), state.clients},
      {QStringLiteral("tcpPort"), state.tcpPort},
      {QStringLiteral("lpt"), QStringLiteral("0x") + QString::number(state.lpt, 16).toUpper()},
      // What the port gets, first; what was asked beside it.
      {QStringLiteral("width1"), state.pulsed[0]},
      {QStringLiteral("width2"), state.pulsed[1]},
      {QStringLiteral("asked1"), state.asked[0]},
      {QStringLiteral("asked2"), state.asked[1]},
      {QStringLiteral("width1Text"), Decimal(state.asked[0])},
      {QStringLiteral("width2Text"), Decimal(state.asked[1])},
      {QStringLiteral("base"), state.base},
      {QStringLiteral("baseByte"), state.base & 0xFF},
      {QStringLiteral("nextPending"), s.NextPending},
      {QStringLiteral("next1"), s.NextPulseWidth1},
      {QStringLiteral("next2"), s.NextPulseWidth2},
      {QStringLiteral("idle"), state.idle == IdleKind::Stopped},
      {QStringLiteral("idleKind"), IdleName(state.idle)},
      {QStringLiteral("servo"), servo},
      {QStringLiteral("frames"), static_cast<double>(state.frames)},
      {QStringLiteral("frameMs"), kFrameIntervalMs},
      {QStringLiteral("maxWidth"), kMaxWaitMs},
      {QStringLiteral("fps"), FramesPerSecond()},
      {QStringLiteral("separator"), QString(QLatin1Char(platform::DecimalSeparator()))},
      {QStringLiteral("errors"), errors},
      {QStringLiteral("errorCount"), static_cast<double>(state.errorCount)},
  };
  return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

TWebPanel::Result TWebPanel::Apply(const QByteArray& body) {
  const QJsonDocument document = QJsonDocument::fromJson(body);
  const QJsonObject o = document.object();
  const QString keys[] = {QStringLiteral("width1"), QStringLiteral("width2"),
                          QStringLiteral("base")};
  std::string fields[3];
  for (int i = 0; i < 3; ++i) {
    const QJsonValue v = o.value(keys[i]);
    if (!document.isObject() || !v.isString() || v.toString().size() > kFieldChars) {
      return {400, QStringLiteral("Ungültige Anfrage: width1, width2 und base als Text")};
    }
    fields[i] = platform::Utf8ToAnsi(v.toString().toStdString());
  }
  // A client's message arrives only while the server listens.
  if (!engine_.ServerSocket->Active()) {
    return {409, QStringLiteral("Programm gestoppt: Werte erst nach dem Start möglich")};
  }
  try {
    RefuseShift(fields[0], false);
    RefuseShift(fields[1], false);
    RefuseShift(fields[2], true);
    engine_.Receive(fields[0] + "/" + fields[1] + "/" + fields[2] + "/");
  } catch (...) {
    const std::string message = platform::CurrentExceptionMessage();
    platform::ReportCurrentException();
    return {422, platform::BoxText(message)};
  }
  return {200, QString()};
}
