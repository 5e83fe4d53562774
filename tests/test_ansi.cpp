#include <gtest/gtest.h>

#include "platform/Ansi.h"

TEST(Ansi, UmlautsRoundTripThroughTheCodePage) {
  const std::string ansi = platform::Utf8ToAnsi("Programm läuft – €");
  EXPECT_EQ(ansi, std::string("Programm l\xE4uft \x96 \x80"));
  EXPECT_EQ(platform::AnsiToUtf8(ansi), "Programm läuft – €");
}

TEST(Ansi, NetworkBytesAreNeverDecodedAsUtf8) {
  // "Ã¼" as bytes: UTF-8 would read one character, Windows-1252 reads two.
  EXPECT_EQ(platform::AnsiToQString("\xC3\xBC").size(), 2);
  EXPECT_EQ(platform::AnsiToQString(std::string("a\0b", 3)).size(), 3);
  EXPECT_EQ(platform::AnsiToQString("\x81").at(0).unicode(), 0xFFFD);
}

TEST(Ansi, EveryDefinedCodeOfTheHighRowHasItsCharacter) {
  // Windows-1252 leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D undefined, nothing else.
  for (int c = 0x80; c < 0xA0; ++c) {
    const bool undefined = c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
    EXPECT_EQ(platform::AnsiToQString(std::string(1, static_cast<char>(c))).at(0).unicode() == 0xFFFD,
              undefined)
        << std::hex << c;
  }
  EXPECT_EQ(platform::AnsiToUtf8("\x9F"), "Ÿ");
  EXPECT_EQ(platform::Utf8ToAnsi("Ÿ"), "\x9F");
}
