#pragma once
// The error display's box, recorded instead of shown.
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Application.h"

namespace recording {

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

}  // namespace recording
