#pragma once
// Texts in tests: German literals as QString, and QString values readable in
// test failures.
#include <QString>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace support {

inline QString U(const char* utf8) {
  return QString::fromUtf8(utf8);
}

}  // namespace support
