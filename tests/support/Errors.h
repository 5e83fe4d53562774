#pragma once
// The error display without a modal box.
#include <QString>
#include <string>
#include <vector>

#include "platform/Application.h"
#include "recording/Presenter.h"
#include "tests/support/Text.h"

namespace support {

using recording::Presenter;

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
