#include "platform/Application.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <cstdio>

#include "platform/Ansi.h"
#include "platform/Exceptions.h"

namespace platform {
namespace {
ErrorDisplay* Current = nullptr;

void WriteStderr(const QString& caption, const std::string& ansiMessage) {
  const std::string line = caption.toStdString() + ": " + AnsiToUtf8(ansiMessage);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}
}  // namespace

void MessageBoxPresenter::Present(const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok,
                  QApplication::activeWindow());
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

std::string DisplayText(const std::string& ansiMessage) {
  if (!ansiMessage.empty() && static_cast<unsigned char>(ansiMessage.back()) > '.') {
    return ansiMessage + ".";
  }
  return ansiMessage;
}

QString ApplicationTitle(const QString& exePath) {
  QString name = QFileInfo(exePath).fileName();
  const qsizetype dot = name.indexOf('.');
  if (dot >= 0) name.truncate(dot);
  if (name.size() > 1) name = name.left(1) + name.mid(1).toLower();
  return name;
}

ErrorDisplay::ErrorDisplay(QString caption, IErrorPresenter& presenter)
    : caption_(std::move(caption)), presenter_(presenter) {}

void ErrorDisplay::Report(const std::string& ansiMessage) {
  WriteStderr(caption_, ansiMessage);
  if (showing_) {
    // Socket events and timer ticks go on while the box is open; keep what
    // they raise without stacking boxes.
    if (queue_.size() < kMaxQueued) {
      queue_.push_back(ansiMessage);
    } else {
      ++dropped_;
    }
    return;
  }
  showing_ = true;
  std::string next = ansiMessage;
  for (;;) {
    presenter_.Present(caption_, AnsiToQString(DisplayText(next)));
    if (!queue_.empty()) {
      next = std::move(queue_.front());
      queue_.pop_front();
    } else if (dropped_ > 0) {
      next = Utf8ToAnsi(std::to_string(dropped_) +
                        " weitere Fehler wurden nur auf der Konsole gemeldet");
      dropped_ = 0;
    } else {
      break;
    }
  }
  showing_ = false;
}

std::string CurrentExceptionMessage() {
  try {
    throw;
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return Utf8ToAnsi("Unbekannter Fehler");
  }
}

void SetErrorDisplay(ErrorDisplay* display) {
  Current = display;
}
ErrorDisplay* CurrentErrorDisplay() {
  return Current;
}

void ReportCurrentException() noexcept {
  try {
    const std::string message = CurrentExceptionMessage();
    if (Current) {
      Current->Report(message);
    } else {
      WriteStderr(QStringLiteral("Fehler"), message);
    }
  } catch (...) {
    // Reporting itself failed (out of memory); the program runs on.
  }
}

}  // namespace platform
