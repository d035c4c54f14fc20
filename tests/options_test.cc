/*
 * Checks how ParseOptions turns the option text of a command line into flag bits. One
 * parameterised test runs a table of texts, each with the exact flags it must give. The rows show
 * that blanks separate tokens, that a token counts when it starts with a slash or a dash, and that
 * the case of a letter makes no difference.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvarix {
namespace {

struct OptionCase {
  const char* name;
  std::string text;  // the option text as the entry routine builds it
  std::uint16_t flags;
};

void PrintTo(const OptionCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseOptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ParseOptionsTest, SetsTheBitsOfTheLettersInOptionTokens) {
  std::string text = GetParam().text;
  // All bits start set, so a parser that adds bits without first clearing the rest fails here.
  std::uint16_t flags = 0xFFFF;
  ParseOptions(text, &flags);
  EXPECT_EQ(flags, GetParam().flags);
}

// A tab stays inside its token: " /A\tV" is one token with both letters, while " X\t-V" is one
// that starts with X and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOptionsTest,
    ::testing::Values(
        OptionCase{"NoOptions", " ", 0}, OptionCase{"LowerA", " /a", OPT_CLEAR_ATTRIBUTES},
        OptionCase{"DashV", " -V", OPT_VERIFY},
        OptionCase{"SlashAV", " /AV", OPT_CLEAR_ATTRIBUTES | OPT_VERIFY},
        OptionCase{"DashVa", " -va", OPT_CLEAR_ATTRIBUTES | OPT_VERIFY},
        OptionCase{"Archive", " /ARCHIVE", OPT_CLEAR_ATTRIBUTES | OPT_VERIFY},
        OptionCase{"SlashX", " /X", 0}, OptionCase{"SlashQuestion", " /?", 0},
        OptionCase{"BareA", " A", 0}, OptionCase{"BareV", " V", 0},
        OptionCase{"SlashInside", " x/A", 0},
        OptionCase{"TwoArguments", " /A /V", OPT_CLEAR_ATTRIBUTES | OPT_VERIFY},
        OptionCase{"BlankInsideOneArgument", " /A /V", OPT_CLEAR_ATTRIBUTES | OPT_VERIFY},
        OptionCase{"TabDoesNotSeparate", " /A\tV", OPT_CLEAR_ATTRIBUTES | OPT_VERIFY},
        OptionCase{"TabThenDash", " X\t-V", 0},
        OptionCase{"RunsOfBlanks", "    -v    ", OPT_VERIFY}, OptionCase{"LoneSlash", " / -", 0},
        OptionCase{"HighBytesIgnored", " /\xe1\xc1V", OPT_VERIFY},
        OptionCase{"LongText", " " + std::string(100000, 'x') + " /a", OPT_CLEAR_ATTRIBUTES}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvarix
