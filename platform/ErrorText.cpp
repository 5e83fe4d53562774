#include "platform/ErrorText.h"

#include <array>
#include <utility>

#include "platform/Ansi.h"

namespace platform {
namespace {

// Windows-1252 "…".
constexpr char kEllipsis = '\x85';

// A byte as a line or a box shows it: control characters and DEL escaped, so
// that a client's text never breaks the line or steers the terminal.
void AppendShown(std::string& out, unsigned char c, bool escapeBackslash) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\0':
      out += "\\0";
      return;
    case '\\':
      out += escapeBackslash ? "\\\\" : "\\";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
    return;
  }
  out.push_back(static_cast<char>(c));
}

// What each byte takes in a line: bytes of UTF-8, or of its escape.
const std::array<std::size_t, 256>& LineWidths() {
  static const std::array<std::size_t, 256> widths = [] {
    std::array<std::size_t, 256> w{};
    for (int c = 0; c < 256; ++c) {
      std::string shown;
      AppendShown(shown, static_cast<unsigned char>(c), true);
      w[static_cast<std::size_t>(c)] = AnsiToUtf8(shown).size();
    }
    return w;
  }();
  return widths;
}

// What each byte takes in a box: characters.
std::size_t BoxWidth(unsigned char c) {
  static const std::array<std::size_t, 256> widths = [] {
    std::array<std::size_t, 256> w{};
    for (int b = 0; b < 256; ++b) {
      std::string shown;
      AppendShown(shown, static_cast<unsigned char>(b), false);
      w[static_cast<std::size_t>(b)] = shown.size();
    }
    return w;
  }();
  return widths[c];
}

// How many bytes from the start, and from the end, fit their room.
template <class Width>
std::pair<std::size_t, std::size_t> Ends(std::string_view text, std::size_t headRoom,
                                         std::size_t tailRoom, Width width) {
  std::size_t head = 0, used = 0;
  while (head < text.size()) {
    const std::size_t w = width(static_cast<unsigned char>(text[head]));
    if (used + w > headRoom) break;
    used += w;
    ++head;
  }
  std::size_t tail = 0;
  used = 0;
  while (tail < text.size() - head) {
    const std::size_t w = width(static_cast<unsigned char>(text[text.size() - 1 - tail]));
    if (used + w > tailRoom) break;
    used += w;
    ++tail;
  }
  return {head, tail};
}

// The part escaped for the box, at most about limit characters; cut tells
// whether its middle was left out.
std::string BoxPart(std::string_view part, std::size_t limit, bool& cut) {
  std::size_t total = 0;
  for (unsigned char c : part) total += BoxWidth(c);
  std::string out;
  cut = total > limit;
  if (!cut) {
    for (unsigned char c : part) AppendShown(out, c, false);
    return out;
  }
  const std::size_t headRoom = (limit - 1) / 2;
  const auto [head, tail] = Ends(part, headRoom, limit - 1 - headRoom, BoxWidth);
  for (std::size_t i = 0; i < head; ++i)
    AppendShown(out, static_cast<unsigned char>(part[i]), false);
  out.push_back(kEllipsis);
  for (std::size_t i = part.size() - tail; i < part.size(); ++i) {
    AppendShown(out, static_cast<unsigned char>(part[i]), false);
  }
  return out;
}

std::string Bytes(std::size_t n) {
  return " (" + std::to_string(n) + " Bytes)";
}

}  // namespace

std::string DisplayText(const std::string& ansiMessage) {
  if (!ansiMessage.empty() && static_cast<unsigned char>(ansiMessage.back()) > '.') {
    return ansiMessage + ".";
  }
  return ansiMessage;
}

QString BoxText(const std::string& ansiMessage) {
  const std::string text = DisplayText(ansiMessage);
  const std::size_t open = text.find('\'');
  const std::size_t close = text.rfind('\'');
  std::string shown;
  bool cut = false;
  if (open != std::string::npos && close > open && open + (text.size() - close) <= kBoxChars) {
    // The quoted text is a client's; the words around it are ours.
    bool ours = false;
    shown = BoxPart(std::string_view(text).substr(0, open + 1), kBoxChars, ours);
    const std::string_view quoted = std::string_view(text).substr(open + 1, close - open - 1);
    shown += BoxPart(quoted, kBoxQuotedChars, cut);
    shown += '\'';
    if (cut) shown += Bytes(quoted.size());
    shown += BoxPart(std::string_view(text).substr(close + 1), kBoxChars, ours);
  } else {
    shown = BoxPart(text, kBoxChars, cut);
    if (cut) shown += Bytes(text.size());
  }
  return AnsiToQString(shown);
}

std::string ErrorLine(std::string_view captionUtf8, std::string_view ansiMessage) {
  const auto& widths = LineWidths();
  const auto width = [&widths](unsigned char c) { return widths[c]; };
  std::size_t total = 0;
  for (unsigned char c : ansiMessage) total += width(c);
  std::string shown;
  if (total <= kErrorLineBytes) {
    for (unsigned char c : ansiMessage) AppendShown(shown, c, true);
  } else {
    // Room for the note: " …[" 5, the count up to 20, " Bytes ausgelassen]… " 23.
    const std::size_t room = kErrorLineBytes - 48;
    const std::size_t headRoom = room * 2 / 3;
    const auto [head, tail] = Ends(ansiMessage, headRoom, room - headRoom, width);
    for (std::size_t i = 0; i < head; ++i) {
      AppendShown(shown, static_cast<unsigned char>(ansiMessage[i]), true);
    }
    shown += std::string(" ") + kEllipsis + "[" + std::to_string(ansiMessage.size() - head - tail) +
             " Bytes ausgelassen]" + kEllipsis + " ";
    for (std::size_t i = ansiMessage.size() - tail; i < ansiMessage.size(); ++i) {
      AppendShown(shown, static_cast<unsigned char>(ansiMessage[i]), true);
    }
  }
  std::string line(captionUtf8);
  line += ": ";
  line += AnsiToUtf8(shown);
  return line;
}

}  // namespace platform
