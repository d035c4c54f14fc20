/*
 * Pins the edges of the ASCII-only upper-casing and white-space tests.
 */
#include "core/characters.h"

#include <gtest/gtest.h>

namespace kelvarix {
namespace {

TEST(CharacterHandlingTest, UpperCasesOnlyAsciiLetters) {
  EXPECT_EQ(UpperCase('a'), 'A');
  EXPECT_EQ(UpperCase('z'), 'Z');
  EXPECT_EQ(UpperCase('A'), 'A');
  // The neighbours of the letters: { follows z, ` precedes a.
  EXPECT_EQ(UpperCase('{'), '{');
  EXPECT_EQ(UpperCase('`'), '`');
  EXPECT_EQ(UpperCase('\xe1'), '\xe1');
}

TEST(CharacterHandlingTest, WhiteSpaceIsBlankAndTabToCarriageReturn) {
  for (int c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(IsWhiteSpace(c)) << c;
  // 8 and 14 border the range 9 to 13; 0xA0 and 0x85 are Latin-1 spacing.
  for (int c : {0, 8, 14, int{'a'}, 0xA0, 0x85}) EXPECT_FALSE(IsWhiteSpace(c)) << c;
}

}  // namespace
}  // namespace kelvarix
