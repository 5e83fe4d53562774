#pragma once
// The application object's default error display and the one guard where
// events are dispatched: no exception ever reaches Qt's event loop.
#include <QString>
#include <cstddef>
#include <deque>
#include <exception>
#include <string>

namespace platform {

// Shows one error and returns when the user has dismissed it.
class IErrorPresenter {
 public:
  virtual ~IErrorPresenter() = default;
  virtual void Present(const QString& caption, const QString& text) = 0;
};

// Application-modal box, critical icon, one OK button.
class MessageBoxPresenter : public IErrorPresenter {
 public:
  void Present(const QString& caption, const QString& text) override;
};

class ErrorDisplay {
 public:
  ErrorDisplay(QString caption, IErrorPresenter& presenter);

  // Writes one line to stderr and shows the message; while a box is open the
  // message waits in a bounded queue (the overflow is counted and mentioned).
  void Report(const std::string& ansiMessage);

  const QString& Caption() const { return caption_; }
  static constexpr std::size_t kMaxQueued = 16;

 private:
  QString caption_;
  IErrorPresenter& presenter_;
  bool showing_ = false;
  std::deque<std::string> queue_;
  std::size_t dropped_ = 0;
};

// The message of the exception being handled; call from a catch block.
std::string CurrentExceptionMessage();

// The message as the box shows it: "." appended after a character above ".".
std::string DisplayText(const std::string& ansiMessage);
// File name without directory, cut at the first ".", first character
// unchanged and the rest in lower case.
QString ApplicationTitle(const QString& exePath);

// The process-wide display that event dispatch reports to; null reports to
// stderr only.
void SetErrorDisplay(ErrorDisplay* display);
ErrorDisplay* CurrentErrorDisplay();
void ReportCurrentException() noexcept;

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
