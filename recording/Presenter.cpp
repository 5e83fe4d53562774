/*
 * Records each box and runs whileShown while it counts as open, when Update can replace the newest
 * kept text.
 */
#include "recording/Presenter.h"

namespace recording {

void Presenter::Present(const QString& caption, const QString& text) {
  ++count;
  if (keepTexts) {
    shown.push_back(text);
    captions.push_back(caption);
  }
  open = true;
  if (whileShown) whileShown();
  open = false;
}

void Presenter::Update(const QString& text) {
  if (open && keepTexts && !shown.empty()) shown.back() = text;
}

}  // namespace recording
