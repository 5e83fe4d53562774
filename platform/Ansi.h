#pragma once
// The program's texts are single-byte Windows-1252 strings; bytes from the
// network stay bytes until they are shown.
#include <QString>
#include <string>
#include <string_view>

namespace platform {

// Windows-1252 bytes to display text (undefined code points map to U+FFFD).
QString AnsiToQString(std::string_view ansi);
// Windows-1252 bytes to UTF-8, for stderr.
std::string AnsiToUtf8(std::string_view ansi);
// Our own UTF-8 literals to Windows-1252; what the code page lacks becomes '?'.
std::string Utf8ToAnsi(std::string_view utf8);

}  // namespace platform
