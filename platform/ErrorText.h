#pragma once
// How an error reads in the box and on stderr: bounded, on one line, and a
// client's bytes never taken for line breaks, terminal controls or markup.
#include <QString>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The message as the box shows it: "." appended after a character above ".".
std::string DisplayText(const std::string& ansiMessage);
// DisplayText for the box, bounded and on one line: control characters are
// shown as \n, \r, \t, \0 or \xNN; a quoted text longer than kBoxQuotedChars
// keeps its start and end around "…" and says its length in bytes; any other
// message longer than kBoxChars is cut the same way.
QString BoxText(const std::string& ansiMessage);
inline constexpr std::size_t kBoxQuotedChars = 100;
inline constexpr std::size_t kBoxChars = 400;

// "caption: message" as one line of UTF-8 without its line end: control
// characters, DEL and "\" escaped (\n, \r, \t, \0, \xNN, \\); a message that
// would take more than kErrorLineBytes keeps its start and end and says how
// many bytes were left out.
std::string ErrorLine(std::string_view captionUtf8, std::string_view ansiMessage);
inline constexpr std::size_t kErrorLineBytes = 1000;

}  // namespace platform
