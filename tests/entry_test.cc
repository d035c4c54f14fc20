// The command line end to end: the real binary, its standard output as bytes
// and its exit status.
#include "app/entry.h"

#include <gtest/gtest.h>

#include "app/usage.h"
#include "platform/console.h"
#include "platform/fault_services.h"
#include "platform/linux_services.h"
#include "tests/test_support.h"

namespace kelvarix {
namespace {

using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;

ProcessResult Kelvarix(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), KELVARIX_BINARY);
  return RunProcess(args, input);
}

const std::string kExpectedUsage =
    "\n\aKELVARIX  Version 1.25  -  in-use file copy and desktop erase\n"
    "KELVARIX:  Drive paths such as C:\\DESKTOP name the host root; host paths work too.\n"
    "KELVARIX:  Exit status keeps 8 bits: 300 arrives as 44 and 301 as 45.\n"
    "\n"
    "Syntax:    KELVARIX  source  destination  [options]\n"
    "        or\n"
    "           KELVARIX  ERASE_DESKTOP  desktop  bootdrive  ZYL_version\n"
    "\n"
    "          options   /A - Clear all attributes on destination file.\n"
    "                    /V - Verify that the file was copied correctly.\n"
    "\n"
    "          desktop:    fully-qualified desktop name, e.g., C:\\DESKTOP.\n"
    "\n"
    "          bootdrive:  bootdrive at the time CARVELON was done, e.g., C:.\n"
    "\n"
    "          ZYL_version:  Zyl version at the time CARVELON was done;\n"
    "                        in internal form, e.g., 20.10 for Zyl 2.1.\n"
    "\n"
    "Purpose:  Copies the source file to the destination file by opening the\n"
    "          source in SHARE_DENYNONE fashion.  This allows the copying\n"
    "          of in-use files.  \"KELVARIX  ERASE_DESKTOP  desktop\" erases the\n"
    "          specified Desktop directory tree.  KELVARIX is a 32-bit support\n"
    "          tool intended for use as part of the CARVELON package.\n";

TEST(UsageTest, FewerThanTwoArgumentsPrintTheUsageAndExitZero) {
  const std::vector<std::vector<std::string>> commandLines = {
      {}, {"only-one"}, {"ERASE_DESKTOP"}, {""}};
  for (const auto& args : commandLines) {
    const ProcessResult run = Kelvarix(args);
    EXPECT_EQ(run.exitStatus, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(run.output, kExpectedUsage) << ::testing::PrintToString(args);
    EXPECT_EQ(run.errors, "");
  }
}

TEST(UsageTest, TheBannerNamesToolAndVersionAndTheBlankColumnsAreExact) {
  // Counted blanks at the start of the fourteen fixed lines.
  const std::string text = kUsageText;
  EXPECT_EQ(text.rfind("\n\aKELVARIX", 0), 0u);
  EXPECT_NE(text.find("1.25"), std::string::npos);
  EXPECT_NE(text.find("\n" + std::string(8, ' ') + "or\n"), std::string::npos);
  EXPECT_NE(text.find("\n" + std::string(24, ' ') + "in internal form"), std::string::npos);
  EXPECT_EQ(text, kExpectedUsage);
}

TEST(DispatchTest, AGoodCopyPrintsNothingAndExits100) {
  TempDir dir;
  testing::WriteFile(dir / "a", "alpha");
  const ProcessResult run = Kelvarix({dir / "a", dir / "b", "/V"});
  EXPECT_EQ(run.exitStatus, 100);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(testing::ReadFile(dir / "b"), "alpha");
}

TEST(DispatchTest, AFailedCopyPrintsItsReportAndExitsWithItsCode) {
  TempDir dir;
  const ProcessResult run = Kelvarix({dir / "missing", dir / "b"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "\a\nKELVARIX error 1: Open of \"" + (dir / "missing") +
                            "\" for reading failed.\n                  KorOpen rc = 110.\n");
  EXPECT_FALSE(testing::fs::exists(dir / "b"));
}

TEST(DispatchTest, OnlyTheExactKeywordSelectsTheEraseJob) {
  TempDir dir;
  // Lower case, and a longer word, are copy sources that do not exist.
  for (const std::string word : {"erase_desktop", "ERASE_DESKTOPS"}) {
    const ProcessResult run = RunProcess({KELVARIX_BINARY, word, "x"}, {}, dir.path());
    EXPECT_EQ(run.exitStatus, 1) << word;
    EXPECT_EQ(run.output, "\a\nKELVARIX error 1: Open of \"" + word +
                              "\" for reading failed.\n                  KorOpen rc = 110.\n");
  }
}

TEST(DispatchTest, APercentInAPathIsPrintedAsTyped) {
  TempDir dir;
  const std::string source = dir / "%s%n%x%d";
  const ProcessResult run = Kelvarix({source, dir / "b"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "\a\nKELVARIX error 1: Open of \"" + source +
                            "\" for reading failed.\n                  KorOpen rc = 110.\n");
}

TEST(DispatchTest, APathOfThousandsOfCharactersIsReportedWhole) {
  TempDir dir;
  const std::string source = dir / std::string(6000, 's');
  const ProcessResult run = Kelvarix({source, dir / "b"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "\a\nKELVARIX error 1: Open of \"" + source +
                            "\" for reading failed.\n                  KorOpen rc = 206.\n");
}

// In process: the count line and the report follow the job in this order,
// and the copy's options reach it.
TEST(RunCommandTest, CopyOptionsFromEveryArgumentAfterTheSecond) {
  TempDir dir;
  testing::WriteFile(dir / "a", "data");
  LinuxServices host;
  StringConsole console;
  Context ctx(host, console);
  const std::vector<std::string> args = {"kelvarix", dir / "a", dir / "b", "x", "/A", "-q"};
  EXPECT_EQ(RunCommand(ctx, args), 100);
  EXPECT_EQ(console.output(), "");
  EXPECT_EQ(testing::DosAttrib(dir / "b"), "");  // /A: no attributes at all
}

TEST(RunCommandTest, UsageEndsTheProcessWithZero) {
  LinuxServices host;
  FaultServices services(host);
  StringConsole console;
  Context ctx(services, console);
  EXPECT_EQ(RunCommand(ctx, {"kelvarix", "one"}), 0);
  EXPECT_EQ(services.exitCode(), 0u);
  EXPECT_EQ(console.output(), kExpectedUsage);
}

TEST(FindCountLineTest, HasTwentySixDotsAndTheUnsignedCount) {
  EXPECT_EQ(FindCountLine(3), std::string(26, '.') + " KorFind count = 3\n");
  EXPECT_EQ(FindCountLine(65535), std::string(26, '.') + " KorFind count = 65535\n");
}

}  // namespace
}  // namespace kelvarix
