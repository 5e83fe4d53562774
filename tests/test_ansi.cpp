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
