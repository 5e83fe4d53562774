#include "app/WebPanel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <algorithm>

#include "app/Unit1.h"
#include "platform/Ansi.h"
#include "platform/Application.h"
#include "platform/Convert.h"
#include "platform/ErrorText.h"

namespace {

// The text a status line stands for; the label may show it cut.
QString LineText(const QLabel* label) {
  return label->toolTip().isEmpty() ? label->text() : label->toolTip();
}

QString Decimal(double value) {
  QString text = QString::number(value, 'g', 6);
  return text.replace(QLatin1Char('.'), QLatin1Char(platform::DecimalSeparator()));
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

TWebPanel::TWebPanel(TForm1& form) : form_(form) {
  fpsClock_.start();
  fpsFrames_ = form_.Frames();
}

double TWebPanel::FramesPerSecond() {
  const qint64 ms = fpsClock_.elapsed();
  if (ms >= 1000) {
    fps_ = static_cast<double>(form_.Frames() - fpsFrames_) * 1000.0 / static_cast<double>(ms);
    fpsFrames_ = form_.Frames();
    fpsClock_.restart();
  }
  return fps_;
}

QByteArray TWebPanel::StateJson() {
  const TPulseSettings& s = PulseSettings;
  // Before the first valid message every frame uses the defaults.
  const double w1 = s.DataValid ? s.PulseWidth1 : 1.5;
  const double w2 = s.DataValid ? s.PulseWidth2 : 1.7;
  const int32_t base = s.DataValid ? s.BaseValue : 4;
  const auto pulsed = [](double w) { return std::clamp(w, 0.0, kMaxWaitMs); };
  QJsonArray errors;
  for (const Error& e : errors_) {
    errors.append(QJsonObject{{QStringLiteral("time"), e.time.toString(QStringLiteral("HH:mm:ss"))},
                              {QStringLiteral("text"), e.text}});
  }
  const QJsonObject state{
      {QStringLiteral("status"), form_.Status->text()},
      {QStringLiteral("running"), form_.ServerSocket->Active()},
      {QStringLiteral("output"), LineText(form_.Label4)},
      {QStringLiteral("realtime"), LineText(form_.RealtimeLabel)},
      {QStringLiteral("connection"), form_.DataLabel->text()},
      {QStringLiteral("clients"), static_cast<int>(form_.ServerSocket->Connections().size())},
      {QStringLiteral("tcpPort"),
       static_cast<int>(form_.ServerSocket->Active() ? form_.ServerSocket->BoundPort()
                                                     : form_.ServerSocket->Port())},
      {QStringLiteral("lpt"), QStringLiteral("0x") + QString::number(LPTAddress, 16).toUpper()},
      {QStringLiteral("width1"), pulsed(w1)},
      {QStringLiteral("width2"), pulsed(w2)},
      {QStringLiteral("width1Text"), Decimal(w1)},
      {QStringLiteral("width2Text"), Decimal(w2)},
      {QStringLiteral("base"), base},
      {QStringLiteral("baseByte"), base & 0xFF},
      {QStringLiteral("nextPending"), s.NextPending},
      {QStringLiteral("next1"), s.NextPulseWidth1},
      {QStringLiteral("next2"), s.NextPulseWidth2},
      {QStringLiteral("idle"), form_.IdleStopped()},
      {QStringLiteral("frameMs"), kFrameIntervalMs},
      {QStringLiteral("maxWidth"), kMaxWaitMs},
      {QStringLiteral("fps"), FramesPerSecond()},
      {QStringLiteral("separator"), QString(QLatin1Char(platform::DecimalSeparator()))},
      {QStringLiteral("errors"), errors},
      {QStringLiteral("errorCount"), static_cast<double>(errorCount_)},
  };
  return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

void TWebPanel::NoteError(const std::string& ansiMessage) {
  ++errorCount_;
  errors_.push_back({QDateTime::currentDateTime(), platform::BoxText(ansiMessage)});
  if (errors_.size() > kErrorsKept) errors_.pop_front();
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
  if (!form_.ServerSocket->Active()) {
    return {409, QStringLiteral("Programm gestoppt: Werte erst nach dem Start möglich")};
  }
  try {
    RefuseShift(fields[0], false);
    RefuseShift(fields[1], false);
    RefuseShift(fields[2], true);
    form_.ReceiveMessage(fields[0] + "/" + fields[1] + "/" + fields[2] + "/");
  } catch (...) {
    const std::string message = platform::CurrentExceptionMessage();
    platform::ReportCurrentException();
    return {422, platform::BoxText(message)};
  }
  return {200, QString()};
}
