/*
 * Checks VisibleText from two sides. A table of named cases gives a text and the exact form it
 * must be shown in, each run as a test of its own. A sweep over the 65792 texts of one or two
 * bytes then checks a rule on whatever comes back, with no expected strings. The table also covers
 * characters of three and four bytes, which the sweep cannot reach.
 */
#include "core/visible_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvarix {
namespace {

struct VisibleCase {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // A std::string, not a char pointer, so that a text can hold a zero byte; such a case must pass
  // its length, as OtherC0InOctal does with 4.
  std::string text;
  std::string shown;
};

// GoogleTest finds this through the argument's type, so it must stay in the namespace of
// VisibleCase.
void PrintTo(const VisibleCase& c, std::ostream* os) {
  *os << c.name;
}

class VisibleTextTest : public ::testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleTextTest, ShowsControlsAndInvalidBytesAsEscapesAndKeepsTheRest) {
  EXPECT_EQ(VisibleText(GetParam().text), GetParam().shown);
}

// Some literals are split because a hex escape takes every hex digit after it: "\x9B6n" would be
// read as \x9B6. Neighbouring cases pin the limits: ED 9F BF (U+D7FF) is kept, ED A0 80 (U+D800)
// escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, VisibleTextTest,
    ::testing::Values(
        VisibleCase{"PlainAscii", "desk\\Folder\\a b~.ini", "desk\\Folder\\a b~.ini"},
        VisibleCase{"Empty", "", ""},
        VisibleCase{"PercentAndBackslashKept", "%s%d\\%n\\\\", "%s%d\\%n\\\\"},
        VisibleCase{"Utf8BeyondAsciiKept", "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80",
                    "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80"},
        VisibleCase{"FirstAfterTheC1ControlsKept", "\xC2\xA0", "\xC2\xA0"},
        VisibleCase{"LastCodePointKept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        VisibleCase{"NamedEscapes", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
        VisibleCase{"EscapeInOctal", "a\x1B]0;PWNED\a", "a\\033]0;PWNED\\a"},
        VisibleCase{"CursorMovesInOctal", "b\x1B[1A\x1B[2K", "b\\033[1A\\033[2K"},
        VisibleCase{"OtherC0InOctal", std::string("\0\x01\x0E\x1F", 4), "\\000\\001\\016\\037"},
        VisibleCase{"Delete", "x\x7Fy", "x\\177y"},
        VisibleCase{"LineFeedThatWouldForgeALine", "a\nErase -------> C:\\IMPORTANT.DOC",
                    "a\\nErase -------> C:\\IMPORTANT.DOC"},
        VisibleCase{"C1AsUtf8",
                    "c\xC2\x9B"
                    "6n\xC2\x80\xC2\x9F",
                    "c\\xc2\\x9b6n\\xc2\\x80\\xc2\\x9f"},
        VisibleCase{"C1AsAStrayByte",
                    "c\x9B"
                    "6n",
                    "c\\x9b6n"},
        VisibleCase{"StrayContinuationAndImpossibleBytes", "\x80\xBF\xC0\xC1\xF5\xFF",
                    "\\x80\\xbf\\xc0\\xc1\\xf5\\xff"},
        VisibleCase{"TruncatedAtTheEnd", "a\xE2\x82", "a\\xe2\\x82"},
        VisibleCase{"TruncatedBeforeAscii",
                    "\xF0\x9F\x98"
                    "A",
                    "\\xf0\\x9f\\x98A"},
        VisibleCase{"TruncatedBeforeAnotherCharacter", "\xE2\xC3\xBC", "\\xe2\xC3\xBC"},
        VisibleCase{"OverlongSlash", "\xC0\xAF", "\\xc0\\xaf"},
        VisibleCase{"OverlongInThreeBytes", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
        VisibleCase{"OverlongInFourBytes", "\xF0\x8F\xBF\xBF", "\\xf0\\x8f\\xbf\\xbf"},
        VisibleCase{"SurrogatesInUtf8", "\xED\xA0\x80\xED\xBF\xBF",
                    "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
        VisibleCase{"LastBeforeTheSurrogatesKept", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        VisibleCase{"PastTheLastCodePoint", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every text of one or two bytes: what is shown holds no control byte, and
// a byte beyond ASCII only as part of a character of two bytes that is
// neither a C1 control nor invalid, kept as it was.
TEST(VisibleTextTest, NoTextOfOneOrTwoBytesLeavesAControlOrAStrayByte) {
  // Lead bytes C0 and C1 could only start overlong forms. C2 9F is U+009F, the last C1 control; C2
  // A0 is the first pair kept.
  const auto isKeptPair = [](unsigned char first, unsigned char second) {
    return first >= 0xC2 && first <= 0xDF && second >= 0x80 && second <= 0xBF &&
           !(first == 0xC2 && second <= 0x9F);
  };
  for (int first = 0; first < 256; ++first) {
    // Here -1 stands for no second byte.
    for (int second = -1; second < 256; ++second) {
      std::string text(1, static_cast<char>(first));
      if (second >= 0) text += static_cast<char>(second);
      const std::string shown = VisibleText(text);
      bool beyondAscii = false;
      for (const char c : shown) {
        // Where char is signed, a byte from 0x80 up would be negative and fail the comparison with
        // 0x20.
        const auto byte = static_cast<unsigned char>(c);
        ASSERT_TRUE(byte >= 0x20 && byte != 0x7F) << ::testing::PrintToString(text);
        beyondAscii = beyondAscii || byte >= 0x80;
      }
      if (beyondAscii) {
        ASSERT_TRUE(second >= 0 && isKeptPair(static_cast<unsigned char>(first),
                                              static_cast<unsigned char>(second)))
            << ::testing::PrintToString(text);
        ASSERT_EQ(shown, text);
      }
    }
  }
}

}  // namespace
}  // namespace kelvarix
