#include "tests/support/Errors.h"

namespace support {

void Presenter::Present(const QString& caption, const QString& text) {
  ++count;
  if (keepTexts) {
    shown.push_back(text);
    captions.push_back(caption);
  }
  if (whileShown) whileShown();
}

}  // namespace support
