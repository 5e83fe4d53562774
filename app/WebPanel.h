#pragma once
// What the control page shows and what it may change: the window's state as
// one JSON text, and a change from the page as a client's message.
#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QString>
#include <cstdint>
#include <deque>
#include <string>

class TForm1;

class TWebPanel {
 public:
  explicit TWebPanel(TForm1& form);

  // Status, output and real-time lines, clients, the widths and base the
  // frames use, frames per second, the last errors.
  QByteArray StateJson();

  // Every error the program reports, as the box shows it (bounded).
  void NoteError(const std::string& ansiMessage);
  static constexpr std::size_t kErrorsKept = 5;

  struct Result {
    int status;    // HTTP status
    QString text;  // empty when taken; else German, as the box shows it
  };
  // A JSON object of three strings, "width1", "width2" and "base", as typed
  // on the page (the widths with the server's decimal separator). It becomes
  // the message "width1/width2/base/" through the path a client's message
  // takes; a conversion error is reported there as well.
  Result Apply(const QByteArray& body);
  static constexpr qsizetype kFieldChars = 64;

 private:
  double FramesPerSecond();

  TForm1& form_;
  struct Error {
    QDateTime time;
    QString text;
  };
  std::deque<Error> errors_;
  uint64_t errorCount_ = 0;
  QElapsedTimer fpsClock_;
  uint64_t fpsFrames_ = 0;
  double fps_ = 0;
};
