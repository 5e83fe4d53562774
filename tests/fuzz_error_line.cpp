// Whatever bytes a client sends, an error gives one line on stderr and one
// bounded text in the box: no control character gets through, the line is
// valid UTF-8 within its bound, and what it keeps reads back to the message.
#include <QString>
#include <QUtf8StringView>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Ansi.h"
#include "platform/ErrorText.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes the escapes of a line; false for a stray backslash.
bool Unescape(const std::string& utf8, std::string& ansi) {
  std::string plain;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (utf8[i] != '\\') {
      plain.push_back(utf8[i]);
      continue;
    }
    if (++i == utf8.size()) return false;
    switch (utf8[i]) {
      case 'n':
        plain.push_back('\n');
        break;
      case 'r':
        plain.push_back('\r');
        break;
      case 't':
        plain.push_back('\t');
        break;
      case '0':
        plain.push_back('\0');
        break;
      case '\\':
        plain.push_back('\\');
        break;
      case 'x': {
        if (i + 2 >= utf8.size()) return false;
        const int high = HexDigit(utf8[i + 1]), low = HexDigit(utf8[i + 2]);
        if (high < 0 || low < 0) return false;
        plain.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  // Escaped bytes are ASCII; the rest came from Windows-1252.
  ansi = platform::Utf8ToAnsi(plain);
  return true;
}

// The message as the line can give it back: undefined Windows-1252 codes
// become the replacement character, which has no way back.
std::string Readable(const std::string& message) {
  std::string out = message;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == 0x81 || u == 0x8D || u == 0x8F || u == 0x90 || u == 0x9D) c = '?';
  }
  return out;
}

void CheckLine(const std::string& message) {
  static const std::string prefix = "tivalo-server: ";
  const std::string line = platform::ErrorLine("tivalo-server", message);
  Require(line.compare(0, prefix.size(), prefix) == 0, "the caption leads");
  Require(line.size() <= prefix.size() + platform::kErrorLineBytes, "bounded line");
  Require(QUtf8StringView(line).isValidUtf8(), "valid UTF-8");
  for (unsigned char c : line) Require(c >= 0x20 && c != 0x7F, "no control character");

  const std::string body = line.substr(prefix.size());
  std::string back;
  if (Unescape(body, back) && back == Readable(message)) return;

  // Cut: the start and the end are kept around a note of what was left out.
  // The client's text may hold a look-alike note; one of them must fit.
  static const std::string open = " \xE2\x80\xA6[", close = " Bytes ausgelassen]\xE2\x80\xA6 ";
  Require(message.size() > platform::kErrorLineBytes / 4, "only long messages are cut");
  const std::string readable = Readable(message);
  for (std::size_t note = body.find(open); note != std::string::npos;
       note = body.find(open, note + 1)) {
    const std::size_t end = body.find(close, note);
    if (end == std::string::npos) break;
    const std::string count = body.substr(note + open.size(), end - note - open.size());
    if (count.empty() || count.size() > 19 ||
        count.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string head, tail;
    if (!Unescape(body.substr(0, note), head) || !Unescape(body.substr(end + close.size()), tail)) {
      continue;
    }
    if (readable.compare(0, head.size(), head) == 0 && readable.size() >= tail.size() &&
        readable.compare(readable.size() - tail.size(), tail.size(), tail) == 0 &&
        head.size() + tail.size() + std::stoull(count) == message.size()) {
      return;
    }
  }
  Require(false, "a cut line keeps the start and the end and counts the rest");
}

void CheckBox(const std::string& message) {
  const QString text = platform::BoxText(message);
  const std::size_t bound = 2 * platform::kBoxChars + platform::kBoxQuotedChars + 64;
  Require(static_cast<std::size_t>(text.size()) <= bound, "bounded box text");
  for (QChar c : text) Require(c.unicode() >= 0x20 && c.unicode() != 0x7F, "one line, no controls");
  if (message.size() <= platform::kBoxQuotedChars &&
      message.find_first_of("\n\r\t") == std::string::npos) {
    bool plain = true;
    for (unsigned char c : message) plain &= c >= 0x20 && c != 0x7F;
    if (plain) {
      Require(text == platform::AnsiToQString(platform::DisplayText(message)),
              "an ordinary message stays as it is");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  CheckLine(message);
  CheckBox(message);
  // As the conversions quote a client's field.
  CheckBox("'" + message + "' ist kein g\xFCltiger Integerwert");
  return 0;
}
