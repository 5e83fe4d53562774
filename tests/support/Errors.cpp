#include "tests/support/Errors.h"

#include <QCoreApplication>

namespace support {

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

std::vector<QString>& ErrorCapture::shown() {
  QCoreApplication::sendPostedEvents();
  return presenter.shown;
}

}  // namespace support
