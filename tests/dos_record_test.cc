/*
 * Checks how an attribute word and a creation time are read from a stored value and written to
 * one. The parse cases spell records out byte by byte, so they don't depend on the formatter; the
 * format tests compare whole values with such bytes, then send words and times through both
 * functions. All of them share one instant, held as Unix seconds and as its stored bytes.
 */
#include "platform/linux/dos_record.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvarix {
namespace {

// 2001-02-03 04:05:06 UTC, and the same instant as Samba stores it (100-ns
// units since 1601, little-endian).
constexpr std::int64_t kCreated = 981173106;
// The count is (981173106 + 11644473600) * 10,000,000 = 126256467060000000. The length must be
// given, because the first byte is NUL and would otherwise end the string at once.
const std::string kCreatedNt("\x00\x05\xb5\x7d\x96\x8d\xc0\x01", 8);

// Takes ints so that values above 127 can be listed without a narrowing error; zeros are kept as
// ordinary bytes.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

struct DosAttribCase {
  const char* name;
  std::string value;
  std::optional<std::uint32_t> word;
  std::optional<std::int64_t> created = std::nullopt;  // seconds, when the value holds one
};

void PrintTo(const DosAttribCase& c, std::ostream* os) {
  *os << c.name;
}

// Where a record can't be used, the text before it decides: the one cut short after 0x27 gives
// 0x26 from its text, while the one whose level differs from its version has an empty text and
// gives nothing. Samba5CreationNotValid holds the time's bytes, but its first field is 0x01
// instead of 0x11, so no time is expected.
class ParseDosAttribTest : public ::testing::TestWithParam<DosAttribCase> {};

TEST_P(ParseDosAttribTest, ReadsTheWordAndTheCreationTime) {
  const auto said = ParseDosAttrib(GetParam().value);
  ASSERT_EQ(said.has_value(), GetParam().word.has_value());
  // Both sides are empty here, so a value that should be refused has passed.
  if (!said) return;
  EXPECT_EQ(said->attributes, *GetParam().word);
  ASSERT_EQ(said->created.has_value(), GetParam().created.has_value());
  if (said->created) {
    EXPECT_EQ(said->created->seconds, *GetParam().created);
  }
}

// Samba's records as its writers lay them out: the text and its NUL, padded
// to even; the version twice as 16 bits; padded to 4; the version's fields.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseDosAttribTest,
    ::testing::Values(
        DosAttribCase{"PlainText", "0x21", 0x21},
        DosAttribCase{"PlainTextWithNul", std::string("0x22\0", 5), 0x22},
        DosAttribCase{"UpperCaseHex", "0X2A", 0x2A}, DosAttribCase{"NoPrefix", "26", 0x26},
        DosAttribCase{"LeadingZeros", "0x000000026", 0x26},
        DosAttribCase{"MoreThan32Bits", "0x123456789", std::nullopt},
        // Samba 4.17's own value for a file it shows as RHSA, as measured.
        DosAttribCase{"Samba5AsWritten",
                      Bytes({0, 0, 5, 0, 5, 0, 0, 0, 0x11, 0, 0, 0, 0x27, 0, 0, 0}) + kCreatedNt,
                      0x27, kCreated},
        // A text of odd length: the record starts at 8, right after the level.
        DosAttribCase{"Samba5AfterShortText",
                      "0x6" + Bytes({0, 5, 0, 5, 0, 0x11, 0, 0, 0, 0x07, 0, 0, 0}) + kCreatedNt,
                      0x07, kCreated},
        // A text of even length: padded after the NUL and after the level.
        DosAttribCase{
            "Samba5AfterLongText",
            "0x26" + Bytes({0, 0, 5, 0, 5, 0, 0, 0, 0x11, 0, 0, 0, 0x26, 0, 0, 0}) + kCreatedNt,
            0x26, kCreated},
        DosAttribCase{"Samba5CreationNotValid",
                      Bytes({0, 0, 5, 0, 5, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0}) + kCreatedNt,
                      0x02},
        DosAttribCase{"Samba4",
                      Bytes({0, 0, 4, 0, 4, 0, 0, 0, 0x11, 0, 0, 0, 0x26, 0, 0, 0}) +
                          std::string(8, '\x01') + kCreatedNt,
                      0x26, kCreated},
        DosAttribCase{"Samba3",
                      Bytes({0, 0, 3, 0, 3, 0, 0, 0, 0x11, 0, 0, 0, 0x24, 0, 0, 0}) +
                          std::string(20, '\x01') + kCreatedNt + std::string(8, '\0'),
                      0x24, kCreated},
        DosAttribCase{"Samba1",
                      Bytes({0, 0, 1, 0, 1, 0, 0, 0, 0x04, 0, 0, 0}) + std::string(20, '\x01') +
                          kCreatedNt + std::string(8, '\0'),
                      0x04, kCreated},
        DosAttribCase{"Samba2", Bytes({0, 0, 2, 0, 2, 0, 0, 0, 0x03, 0, 0, 0}), 0x03},
        DosAttribCase{"RecordCutShortGivesTheText",
                      "0x26" + Bytes({0, 0, 5, 0, 5, 0, 0, 0, 0x11, 0, 0, 0, 0x27}), 0x26},
        DosAttribCase{
            "UnknownVersionGivesTheText",
            "0x24" + Bytes({0, 0, 9, 0, 9, 0, 0, 0, 0x11, 0, 0, 0, 0x26, 0, 0, 0}) + kCreatedNt,
            0x24},
        DosAttribCase{"LevelNotTheVersion",
                      Bytes({0, 0, 5, 0, 4, 0, 0, 0, 0x11, 0, 0, 0, 0x27, 0, 0, 0}) + kCreatedNt,
                      std::nullopt},
        DosAttribCase{"NotHex", "0xZZ", std::nullopt},
        DosAttribCase{"PrefixAlone", "0x", std::nullopt}, DosAttribCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatDosAttribTest, WritesTheTextAndItsNulThenAVersion5Record) {
  // The text, NUL and padding take 6 bytes, the version and level end at 10, and two more zeros
  // bring the first field to 12.
  EXPECT_EQ(FormatDosAttrib(0x27, {kCreated, 0}),
            "0x27" + Bytes({0, 0, 5, 0, 5, 0, 0, 0, 0x11, 0, 0, 0, 0x27, 0, 0, 0}) + kCreatedNt);
  // Here text and NUL fill 4 bytes, the version and level end at 8, and no padding is needed.
  EXPECT_EQ(FormatDosAttrib(0x2, {kCreated, 0}),
            "0x2" + Bytes({0, 5, 0, 5, 0, 0x11, 0, 0, 0, 0x02, 0, 0, 0}) + kCreatedNt);
}

TEST(FormatDosAttribTest, WhatIsWrittenReadsBackToTheTenthOfAMicrosecond) {
  // Each fraction is a multiple of 100 ns, the stored unit, so nothing is lost. The second time
  // lies one second after the start of 1601, negative in Unix seconds; the third is one unit short
  // of the next second, where rounding up would show.
  const ExactTime times[] = {{kCreated, 123456700}, {-11644473600 + 1, 0}, {4102444800, 999999900}};
  // The words vary the text's length and so the record's padding: 0x1 gives three characters, 0x27
  // four, and the last word uses all 32 bits.
  for (std::uint32_t word : {0x0u, 0x1u, 0x27u, 0x10u, 0xFFFFFFFFu}) {
    for (const ExactTime& t : times) {
      const auto said = ParseDosAttrib(FormatDosAttrib(word, t));
      ASSERT_TRUE(said.has_value());
      EXPECT_EQ(said->attributes, word);
      ASSERT_TRUE(said->created.has_value());
      EXPECT_EQ(said->created->seconds, t.seconds);
      EXPECT_EQ(said->created->nanoseconds, t.nanoseconds);
    }
  }
}

}  // namespace
}  // namespace kelvarix
