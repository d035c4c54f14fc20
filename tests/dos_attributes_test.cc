/*
 * Checks both directions between the DOS attribute word and its stored value: parse cases pair hex
 * text or a record built by Blob with the expected word, or nullopt for a refusal, and formatting
 * must give exact text.
 */
#include "platform/linux/dos_attributes.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvarix {
namespace {

struct DosAttribCase {
  const char* name;
  std::string value;
  std::optional<std::uint32_t> word;
};

void PrintTo(const DosAttribCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseDosAttribTest : public ::testing::TestWithParam<DosAttribCase> {};

TEST_P(ParseDosAttribTest, ReadsTheAttributeWord) {
  EXPECT_EQ(ParseDosAttrib(GetParam().value), GetParam().word);
}

// With an empty text, the NUL and its padding take 2 bytes and the version follows as 16 and then
// 32 bits, so `first` lands at offset 8 and `second` at 12.
std::string Blob(std::string text, std::uint16_t version, std::uint32_t first,
                 std::uint32_t second) {
  std::string blob = text + '\0';
  if (blob.size() % 2 != 0) blob += '\0';
  auto put16 = [&](std::uint32_t v) {
    blob += static_cast<char>(v & 0xFF);
    blob += static_cast<char>((v >> 8) & 0xFF);
  };
  // Low half first: 0x26 becomes the bytes 26 00 00 00.
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  put16(version);
  put32(version);
  put32(first);
  put32(second);
  blob += std::string(16, '\0');
  return blob;
}

// The expected word is the record's second field, except in version 1, where it is the first. The
// explicit lengths keep literals from ending at their first NUL.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseDosAttribTest,
    ::testing::Values(DosAttribCase{"PlainText", "0x21", 0x21},
                      DosAttribCase{"PlainTextWithNul", std::string("0x22\0", 5), 0x22},
                      DosAttribCase{"UpperCaseHex", "0X2A", 0x2A},
                      DosAttribCase{"Samba4Blob", Blob("", 4, 0x1, 0x26), 0x26},
                      DosAttribCase{"Samba5Blob", Blob("", 5, 0x1, 0x02), 0x02},
                      DosAttribCase{"Samba3BlobWithText", Blob("0x24", 3, 0x1, 0x24), 0x24},
                      DosAttribCase{"Samba1Blob", Blob("", 1, 0x04, 0), 0x04},
                      DosAttribCase{"UnknownVersion", Blob("", 9, 0x1, 0x26), std::nullopt},
                      DosAttribCase{"ShortBlob", std::string("\0\0\4\0", 4), std::nullopt},
                      DosAttribCase{"NotHex", "0xZZ", std::nullopt},
                      DosAttribCase{"Empty", "", std::nullopt},
                      DosAttribCase{"TooLong", "0x123456789", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatDosAttribTest, WritesPlainHexWithoutNul) {
  EXPECT_EQ(FormatDosAttrib(0x22), "0x22");
  EXPECT_EQ(FormatDosAttrib(0x4), "0x4");
  EXPECT_EQ(FormatDosAttrib(0), "0x0");
  // An empty optional never equals 0x26u, so a refused value fails here too.
  EXPECT_EQ(ParseDosAttrib(FormatDosAttrib(0x26)), 0x26u);
}

}  // namespace
}  // namespace kelvarix
