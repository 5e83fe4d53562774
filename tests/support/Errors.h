#pragma once
// The error display without a modal box.
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Application.h"
#include "tests/support/Text.h"

namespace support {

// Collects what the error display would show.
struct Presenter : platform::IErrorPresenter {
  std::vector<QString> shown;
  std::vector<QString> captions;     // one for each text in shown
  uint64_t count = 0;                // every box, also those not kept
  bool keepTexts = true;             // off where errors come by the thousand
  std::function<void()> whileShown;  // e.g. pump the loop like a modal box
  bool open = false;                 // inside Present
  void Present(const QString& caption, const QString& text) override;
  void Update(const QString& text) override;
};

// Installs a display for its lifetime; its stderr lines are kept.
struct ErrorCapture {
  Presenter presenter;
  std::vector<std::string> lines;  // outlives the display, which may write a last one
  platform::ErrorDisplay display;
  explicit ErrorCapture(const QString& caption = QStringLiteral("Test"))
      : display(caption, presenter) {
    display.SetLineWriter([this](const std::string& line) { lines.push_back(line); });
    platform::SetErrorDisplay(&display);
  }
  ~ErrorCapture() { platform::SetErrorDisplay(nullptr); }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  // The boxes shown once the loop has had its turn.
  std::vector<QString>& shown();
};

}  // namespace support
