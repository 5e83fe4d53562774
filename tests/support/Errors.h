#pragma once
// The error display without a modal box.
#include <QString>
#include <cstdint>
#include <functional>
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
  void Present(const QString& caption, const QString& text) override;
};

// Installs a display for its lifetime.
struct ErrorCapture {
  Presenter presenter;
  platform::ErrorDisplay display;
  explicit ErrorCapture(const QString& caption = QStringLiteral("Test"))
      : display(caption, presenter) {
    platform::SetErrorDisplay(&display);
  }
  ~ErrorCapture() { platform::SetErrorDisplay(nullptr); }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  std::vector<QString>& shown() { return presenter.shown; }
};

}  // namespace support
