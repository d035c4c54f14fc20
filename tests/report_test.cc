/*
 * Compares the whole text that ReportResult prints for a result code with the text expected, down
 * to the bell, spaces and line ends. The Report helper gives each call a fresh context and an
 * in-memory console, stores the system code in the context first, and returns what was printed.
 * The table test feeds it one row per result code with fixed paths; the tests after the table call
 * it directly with paths that could upset the formatting. A change to a message's wording or
 * spacing therefore needs the same change in its row.
 */
#include "app/report.h"

#include <gtest/gtest.h>

#include "platform/console.h"
#include "tests/test_support.h"

namespace kelvarix {
namespace {

struct ReportCase {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  std::uint16_t code;
  // Signed, as the -7 row shows. Where the message prints no system code, a value such as 99 would
  // stand out if it leaked into the text.
  std::int32_t lastSystemRc;
  std::string expected;
};

void PrintTo(const ReportCase& c, std::ostream* os) {
  *os << c.name;
}

std::string Report(std::uint16_t code, std::int32_t lastSystemRc, const std::string& source,
                   const std::string& destination) {
  // The host and the console are declared before the context that uses them, so they outlive it.
  const auto host = testing::MakeHost(".");
  StringConsole console;
  Context ctx(*host, console);
  ctx.LastSystemRc = lastSystemRc;
  ReportResult(ctx, source, destination, code);
  return console.output();
}

class ReportResultTest : public ::testing::TestWithParam<ReportCase> {};

// The two paths differ so that a row also proves which one its message names: code 12 the source,
// code 13 the destination.
TEST_P(ReportResultTest, PrintsTheCodesMessageByteForByte) {
  EXPECT_EQ(Report(GetParam().code, GetParam().lastSystemRc, "S:\\SRC", "D:\\DST"),
            GetParam().expected);
}

// Starts the error rows; 199 and 200 report an outcome and have neither the bell nor the word
// "error".
const std::string kBellLine = "\a\nKELVARIX error ";

// The padding puts the system code under the message text: "KELVARIX error " is 15 characters, and
// "1: " makes 18, "11: " makes 19. The rows from 201 up that print a system code keep it on the
// first line. Codes without a message, such as 0 and 100, still print their number, and 65535
// would come out as -1 if it were treated as a signed 16-bit value.
INSTANTIATE_TEST_SUITE_P(
    MessageTable, ReportResultTest,
    ::testing::Values(
        ReportCase{"Code1", 1, 110,
                   kBellLine + "1: Open of \"S:\\SRC\" for reading failed.\n" +
                       std::string(18, ' ') + "KorOpen rc = 110.\n"},
        ReportCase{"Code2", 2, 32,
                   kBellLine + "2: Open of \"D:\\DST\" for writing failed.\n" +
                       std::string(18, ' ') + "KorOpen rc = 32.\n"},
        ReportCase{"Code6", 6, 5,
                   kBellLine + "6: Unable to clear attributes for \"D:\\DST\".\n" +
                       std::string(18, ' ') + "KorSetPathInfo rc = 5.\n"},
        ReportCase{"Code11", 11, 8,
                   kBellLine + "11: KorAllocMem failed.\n" + std::string(19, ' ') +
                       "KorAllocMem rc = 8.\n"},
        ReportCase{"Code12", 12, 6,
                   kBellLine + "12: KorQuery failed for \"S:\\SRC\".\n" + std::string(19, ' ') +
                       "KorQueryFileInfo rc = 6.\n"},
        ReportCase{"Code13", 13, 6,
                   kBellLine + "13: KorQuery failed for \"D:\\DST\".\n" + std::string(19, ' ') +
                       "KorQueryFileInfo rc = 6.\n"},
        ReportCase{"Code14", 14, 3,
                   kBellLine + "14: Open (READONLY) failed for \"D:\\DST\".\n" +
                       std::string(19, ' ') + "KorOpen rc = 3.\n"},
        ReportCase{"Code15", 15, 31,
                   kBellLine + "15: Read failed for \"S:\\SRC\".\n" + std::string(19, ' ') +
                       "KorRead rc = 31.\n"},
        ReportCase{"Code16", 16, 0,
                   kBellLine + "16: Write failed for \"D:\\DST\".  Possibly there is\n" +
                       "\t\t   insufficient space on the target disk for this file.\n" +
                       std::string(19, ' ') + "KorWrite rc = 0.\n"},
        ReportCase{"Code17", 17, -7,
                   kBellLine + "17: Close failed for \"D:\\DST\".\n" + std::string(19, ' ') +
                       "KorClose rc = -7.\n"},
        ReportCase{"Code20", 20, 5,
                   kBellLine + "20: Unable to update attributes/timestamp for \"D:\\DST\".\n" +
                       std::string(19, ' ') + "KorSetPathInfo rc = 5.\n"},
        ReportCase{"Code21NoSystemCode", 21, 99,
                   kBellLine + "21: VERIFY_COPY failed for \"D:\\DST\".\n"},
        ReportCase{"Code199", 199, 99, "\nKELVARIX:  Desktop has been deleted successfully.\n\n"},
        ReportCase{"Code200", 200, 99,
                   "\nKELVARIX:  Delete of Desktop has been canceled by user.\n"},
        ReportCase{"Code201", 201, 3, kBellLine + "201: KorFindFirst rc = 3.\n"},
        ReportCase{"Code202", 202, 99,
                   kBellLine + "202: KorFindFirst found other than \".\" entry.\n"},
        ReportCase{"Code203", 203, 5, kBellLine + "203: KorDelete rc = 5.\n"},
        ReportCase{"Code204", 204, 31, kBellLine + "204: KorFindNext rc = 31.\n"},
        ReportCase{"Code205", 205, 6, kBellLine + "205: KorFindClose rc = 6.\n"},
        ReportCase{"Code206", 206, 145, kBellLine + "206: KorDeleteDir rc = 145.\n"},
        ReportCase{"Code207ShowsTheLimit", 207, 5,
                   kBellLine + "207: Maximum number (20000) of KorFinds exceeded.\n"},
        ReportCase{"Code251", 251, 87, kBellLine + "251: KorQuerySysInfo rc = 87.\n"},
        ReportCase{"Code252", 252, 110, kBellLine + "252: Test file KorOpen rc = 110.\n"},
        ReportCase{"Code253", 253, 6, kBellLine + "253: Test file KorClose rc = 6.\n"},
        ReportCase{"Code254", 254, 5, kBellLine + "254: KorSetCurrentDir rc = 5.\n"},
        ReportCase{"Code100HasNoRow", 100, 0,
                   kBellLine + "100: There is no message for this number.\n"},
        ReportCase{"Code300HasNoRow", 300, 32,
                   kBellLine + "300: There is no message for this number.\n"},
        ReportCase{"Code0HasNoRow", 0, 0, kBellLine + "0: There is no message for this number.\n"},
        ReportCase{"LargestCodeUnsigned", 65535, 0,
                   kBellLine + "65535: There is no message for this number.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A path must reach the output as data, never as a format string: there "%%" would shrink to "%",
// and "%s" or "%n" would use arguments that do not exist. The second check covers the destination.
TEST(ReportTextTest, PercentSignsInPathsArePrintedAsTyped) {
  EXPECT_EQ(Report(1, 2, "%s%d%n%%x", "d"), kBellLine +
                                                "1: Open of \"%s%d%n%%x\" for reading failed.\n" +
                                                std::string(18, ' ') + "KorOpen rc = 2.\n");
  EXPECT_EQ(Report(21, 0, "s", "%s"), kBellLine + "21: VERIFY_COPY failed for \"%s\".\n");
}

TEST(ReportTextTest, LongPathsAreNeitherCutNorOverrun) {
  // Longer than the 4096 of Linux's PATH_MAX, so a buffer of that size would lose the end of the
  // path or the text after it.
  const std::string longPath(5000, 'p');
  const std::string out = Report(14, 3, "s", longPath);
  EXPECT_EQ(out, kBellLine + "14: Open (READONLY) failed for \"" + longPath + "\".\n" +
                     std::string(19, ' ') + "KorOpen rc = 3.\n");
}

}  // namespace
}  // namespace kelvarix
