#pragma once
// The application object's default error display and the one guard where
// events are dispatched: no exception ever reaches Qt's event loop.
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The texts the display writes and shows.
#include "platform/ErrorText.h"
#include "platform/Journal.h"
#include "platform/RateLimiter.h"

class QObject;
class QTimer;

namespace platform {

class Mailbox;

class IErrorPresenter {
 public:
  virtual ~IErrorPresenter() = default;
  // Shows one error and returns when the user has dismissed it.
  virtual void Present(const QString& caption, const QString& text) = 0;
  // Replaces the text of the box being presented.
  virtual void Update(const QString& text) { (void)text; }
};

// Writes each error to stderr as one bounded line, at most kLinesPerSecond a
// second (one summary line counts the rest), and shows it in a box from the
// event loop once the handler that raised it has returned. While a box is
// open further errors are counted; when it closes one more box shows their
// number and the last of them, and keeps counting while it is open.
// Errors may come from any thread; the boxes and timers are the thread's
// that made the display, and a thread that cannot keep up with them holds
// at most one posted box and one posted timer.
class ErrorDisplay {
 public:
  // Without a presenter errors go to stderr only.
  ErrorDisplay(QString caption, IErrorPresenter* presenter);
  ErrorDisplay(QString caption, IErrorPresenter& presenter) : ErrorDisplay(caption, &presenter) {}
  ~ErrorDisplay();
  ErrorDisplay(const ErrorDisplay&) = delete;
  ErrorDisplay& operator=(const ErrorDisplay&) = delete;

  void Report(const std::string& ansiMessage);
  // One line as Report writes it, within the same bound, for what only the
  // log should hear: no box, and the observer is not told.
  void Note(const std::string& ansiMessage);

  const QString& Caption() const { return caption_; }
  // Errors reported so far.
  uint64_t Reported() const;
  // Where the lines go (without their line end); stderr by default.
  void SetLineWriter(std::function<void(const std::string&)> write);
  // Told every error as it is reported, before any bound on lines or boxes.
  void SetObserver(std::function<void(const std::string& ansiMessage)> observer);

  static constexpr int kLinesPerSecond = 20;
  // A box with the count is brought up to date at most this often.
  static constexpr int kUpdateMs = 100;

 private:
  enum class Box { None, Due, First, FollowUpDue, FollowUp };
  void ShowFirst();
  void ShowFollowUp();
  QString FollowUpText() const;
  void WriteLimited(const std::string& line);
  void WriteLeftOut();
  void Post(std::function<void()> work);

  QString caption_;
  std::string captionUtf8_;
  IErrorPresenter* presenter_;
  std::function<void(const std::string&)> write_;
  std::function<void(const std::string&)> observer_;
  uint64_t reported_ = 0;

  Box box_ = Box::None;
  std::string first_;
  std::string last_;
  uint64_t further_ = 0;

  WindowLimiter lines_;
  bool leftOutPosted_ = false;
  bool updatePosted_ = false;
  mutable std::mutex mutex_;

  // Posted boxes and the timers go with the display.
  std::unique_ptr<Mailbox> mailbox_;
  std::unique_ptr<QObject> context_;
  QTimer* leftOutTimer_;
  QTimer* updateTimer_;
};

// The message of the exception being handled; call from a catch block.
std::string CurrentExceptionMessage();

// One whole line on standard error. The journal files it under the priority;
// a terminal sees the line alone. While a StderrWriter lives the line is
// queued and the caller never waits for standard error; otherwise it is
// written at once.
void WriteStderrLine(const std::string& utf8Line, LogPriority priority = LogPriority::Error);

// While it lives, the lines of WriteStderrLine go out through a thread of
// their own (platform/LineWriter.h): a reader that stalls holds up neither
// the event loop nor the pulses. At its end the last lines get at most
// LineWriter::kStopWait. One at a time, made and ended on one thread.
class StderrWriter {
 public:
  StderrWriter();
  ~StderrWriter();
  StderrWriter(const StderrWriter&) = delete;
  StderrWriter& operator=(const StderrWriter&) = delete;
};

// From now on everything Qt itself prints goes as lines of the process-wide
// display, escaped and within its bound; a peer can make Qt warn at will.
void RouteQtMessages();

// File name without directory, cut at the first ".", first character
// unchanged and the rest in lower case.
QString ApplicationTitle(const QString& exePath);

// The process-wide display that event dispatch reports to; null reports to
// stderr only.
void SetErrorDisplay(ErrorDisplay* display);
ErrorDisplay* CurrentErrorDisplay();
void ReportCurrentException() noexcept;

// Ends the application's loop with the code, from any thread: once the loop
// runs when it does not yet. Through mailbox, made on the loop's thread, when
// one is set.
void EndProgram(int code);
void SetProgramMailbox(Mailbox* mailbox);

// Runs an event handler; whatever it throws is reported and the program runs on.
template <class F>
void Dispatch(F&& handler) noexcept {
  try {
    handler();
  } catch (...) {
    ReportCurrentException();
  }
}

}  // namespace platform
