// The command line end to end on every platform: the real binary, its
// standard output as bytes and its exit status; and the entry routine in
// process.
#include "app/entry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/usage.h"
#include "core/messages.h"
#include "core/result_codes.h"
#include "platform/console.h"
#include "platform/fault_services.h"
#include "platform/terminal.h"
#include "tests/test_support.h"

namespace kelvarix {
namespace {

using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;

// Set during static initialization, before any test runs. Kelvarix() puts it ahead of the
// arguments, and the keyword test hands it to RunProcess directly.
const std::string kBinary = testing::ProgramPath(KELVARIX_BINARY);

// Callers list only what a user would type; the program's path goes in front here because
// RunProcess takes it as the first element. The vector is taken by value, so the insertion leaves
// the caller's list unchanged and the usage test can still print it when a check fails.
ProcessResult Kelvarix(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), kBinary);
  return RunProcess(args, input);
}

// A full literal copy, separate from the program's own text, so any change to the printed usage
// fails the tests that compare with it. The eight-bit line follows from 300 - 256 = 44 and 301 -
// 256 = 45.
const std::string kExpectedUsage =
    "\n\aKELVARIX  Version 1.25  -  in-use file copy and desktop erase\n"
#if defined(_WIN32)
    "KELVARIX:  Relative paths are taken from the directory KELVARIX was started in.\n"
    "KELVARIX:  Exit codes keep all their bits: 300 and 301 arrive as they are.\n"
#else
    "KELVARIX:  Drive paths such as C:\\DESKTOP name the host root; host paths work too.\n"
    "KELVARIX:  Exit status keeps 8 bits: 300 arrives as 44 and 301 as 45.\n"
#endif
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
  // Nothing, an ordinary word, the erase keyword with nothing after it, and an empty string. The
  // keyword alone does not start the erase job, and an empty argument still counts as one, so each
  // list stays below two.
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
  const std::string text = TextOf(Text::kUsage);
  // rfind from position 0 can match only at the very start, which makes this a prefix test. The
  // narrow checks ahead of the full comparison point to the part that changed.
  EXPECT_EQ(text.rfind("\n\aKELVARIX", 0), 0u);
  EXPECT_NE(text.find("1.25"), std::string::npos);
  // The newline in front pins the count: with seven or nine blanks the search finds nothing.
  EXPECT_NE(text.find(std::string("\n").append(8, ' ') + "or\n"), std::string::npos);
  EXPECT_NE(text.find(std::string("\n").append(24, ' ') + "in internal form"), std::string::npos);
  EXPECT_EQ(text, kExpectedUsage);
}

TEST(DispatchTest, AGoodCopyPrintsNothingAndExits100) {
  TempDir dir;
  testing::WriteFile(dir / "a", "alpha");
  // A successful verification is silent too, so success shows only in the status. 100 fits in
  // eight bits and arrives unchanged on every platform.
  const ProcessResult run = Kelvarix({dir / "a", dir / "b", "/V"});
  EXPECT_EQ(run.exitStatus, 100);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(testing::ReadFile(dir / "b"), "alpha");
}

TEST(DispatchTest, AFailedCopyPrintsItsReportAndExitsWithItsCode) {
  TempDir dir;
  const ProcessResult run = Kelvarix({dir / "missing", dir / "b"});
  // Two numbers appear in the report: 1 is the job's result and becomes the exit status, while 110
  // is the return code of the failed open and is only printed.
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "\a\nKELVARIX error 1: Open of \"" + (dir / "missing") +
                            "\" for reading failed.\n                  KorOpen rc = 110.\n");
  // The source is opened first, so its failure must not leave an empty destination behind.
  EXPECT_FALSE(testing::fs::exists(dir / "b"));
}

TEST(DispatchTest, OnlyTheExactKeywordSelectsTheEraseJob) {
  TempDir dir;
  // Lower case, and a longer word, are copy sources that do not exist.
  for (const std::string word : {"erase_desktop", "ERASE_DESKTOPS"}) {
    // The "x" brings the count to two, otherwise the usage would be printed. The words are
    // relative paths, hence the temporary directory as third argument. Error 1 for opening the
    // word shows that it was taken as a copy source.
    const ProcessResult run = RunProcess({kBinary, word, "x"}, {}, dir.path().string());
    EXPECT_EQ(run.exitStatus, 1) << word;
    EXPECT_EQ(run.output, "\a\nKELVARIX error 1: Open of \"" + word +
                              "\" for reading failed.\n                  KorOpen rc = 110.\n");
  }
}

TEST(DispatchTest, APercentInAPathIsPrintedAsTyped) {
  TempDir dir;
  // The name is made of printf conversions. Used as a format string it would make the report read,
  // or with %n write, through arguments that were never passed; the exact comparison shows that it
  // is handled as plain text.
  const std::string source = dir / "%s%n%x%d";
  const ProcessResult run = Kelvarix({source, dir / "b"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "\a\nKELVARIX error 1: Open of \"" + source +
                            "\" for reading failed.\n                  KorOpen rc = 110.\n");
}

// In process: the count line and the report follow the job in this order,
// and the copy's options reach it.
TEST(RunCommandTest, CopyOptionsFromEveryArgumentAfterTheSecond) {
  TempDir dir;
  testing::WriteFile(dir / "a", "data");
  // A hidden source makes the check on the destination meaningful: an attribute carried over by
  // the copy would show up there.
  testing::SetAttributesOf(dir / "a", kAttrHidden);
  const auto host = testing::MakeHost(dir.path().string());
  StringConsole console;
  Context ctx(*host, console);
  // Element 0 is the program, so the options begin at index 3. "x" and "-q" surround the real
  // option to show that words that are no option neither stop the scan nor print anything.
  const std::vector<std::string> args = {"kelvarix", dir / "a", dir / "b", "x", "/A", "-q"};
  EXPECT_EQ(RunCommand(ctx, args), 100);
  EXPECT_EQ(console.output(), "");
  // /A: no attributes at all (Wine cannot clear the archive bit).
  const std::uint32_t ignored = testing::UnderWine() ? kAttrArchive : 0;
  // Only the archive bit is masked, and only under Wine; elsewhere ignored is 0, its complement
  // keeps every bit, and the attributes must be exactly zero.
  EXPECT_EQ(testing::AttributesOf(dir / "b") & ~ignored, 0u);
}

TEST(RunCommandTest, UsageEndsTheProcessWithZero) {
  const auto host = testing::MakeHost(testing::fs::current_path().string());
  // No fault is set here; the wrapper is used because it records the exit code asked of the host,
  // which is checked beside the value RunCommand returns.
  FaultServices services(*host);
  StringConsole console;
  Context ctx(services, console);
  EXPECT_EQ(RunCommand(ctx, {"kelvarix", "one"}), 0);
  EXPECT_EQ(services.exitCode(), 0u);
  EXPECT_EQ(console.output(), kExpectedUsage);
}

TEST(FindCountLineTest, HasTwentySixDotsAndTheUnsignedCount) {
  EXPECT_EQ(FindCountLine(3), std::string(26, '.') + " KorFind count = 3\n");
  // 65535 is the largest 16-bit count. Read as a signed 16-bit number it would print as -1.
  EXPECT_EQ(FindCountLine(65535), std::string(26, '.') + " KorFind count = 65535\n");
}

}  // namespace
}  // namespace kelvarix

namespace kelvarix {
namespace {

// The drive is checked before the version, so the notices come in this order. Both appear when
// both arguments are "0".
const std::string kSkips =
    "\aKELVARIX:  No boot drive was passed.  TARNHUB checking will be skipped.\n"
    "\aKELVARIX:  No Zyl version was passed.  Version checking will be skipped.\n";

// The wording comes from a shared helper, so the tests here and those of the erase job itself
// expect the same prompt.
std::string PromptFor(const std::string& desktop) {
  return testing::ExpectedPrompt(desktop);
}

// An interrupted job ends the process by the interruption, after putting
// out what was printed: no count line, no report.
TEST(RunCommandTest, AnInterruptedEraseEndsByTheInterruptionWithoutCountLineOrReport) {
  // The erase moves the process into the drive root, which is the test's
  // temporary directory: the tests after this one need theirs back.
  testing::CurrentDirGuard cwd;
  TempDir dir;
  testing::fs::create_directories(dir / "desk");
  for (const char* name : {"a", "b", "c"})
    testing::WriteFile(dir / ("desk/" + std::string(name)), name);
  const auto host = testing::MakeHost(dir.path().string());
  FaultServices services(*host);
  StringConsole console("YES\n");
  testing::TestInterrupts interrupts;
  Context ctx(services, console, interrupts);
  // The flag is raised just before the second delete, which still goes through. The job notices it
  // before the third entry, so a and b are printed and gone while c remains.
  services.BeforeCall(Service::kDelete, 2, [&] { interrupts.noted = true; });
  EXPECT_EQ(RunCommand(ctx, {"kelvarix", "ERASE_DESKTOP", dir / "desk", "0", "0"}),
            kResultInterrupted);
  EXPECT_EQ(interrupts.deferrals, 1);
  EXPECT_EQ(interrupts.ends, 1);
  const std::string desk = dir / "desk";
  EXPECT_EQ(console.output(), kSkips + PromptFor(desk) + "Erase -------> " + desk +
                                  "\\a\nErase -------> " + desk + "\\b\n");
  EXPECT_EQ(testing::TreeContents(desk), std::set<std::string>{"c"});
  // The directory search was still open when the interruption was noticed, so it has to be closed
  // on the way out.
  EXPECT_EQ(services.HeldSearches(), 0u);
}

// The erase job end to end over a desktop given as a full path, with the
// exit code as the caller sees it: Windows keeps all its bits, Linux the low
// eight (301 arrives as 45).
TEST(EraseCommandTest, ARemovedDesktopPrintsEveryLineTheCountAndTheReport) {
  TempDir dir;
  const std::string desk = dir / "DESKTOP";
  testing::fs::create_directories(desk + "/sub");
  testing::WriteFile(desk + "/f", "f");
  testing::WriteFile(desk + "/sub/g", "g");
  // The answer is typed in lower case: it is upper-cased before it is compared.
  const ProcessResult run = Kelvarix({"ERASE_DESKTOP", desk, "0", "0"}, "yes\n");
  EXPECT_EQ(run.exitStatus, 199);
  // Contents go before their directory, and the desktop goes last. Each directory adds its entries
  // plus three to the count: two entries in the desktop give 5, one in sub gives 4, together 9.
  EXPECT_EQ(run.output, kSkips + PromptFor(desk) + "Erase -------> " + desk +
                            "\\f\nErase -------> " + desk + "\\sub\\g\nRD ======> " + desk +
                            "\\sub\nRD ======> " + desk +
                            "\n.......................... KorFind count = 9\n"
                            "\nKELVARIX:  Desktop has been deleted successfully.\n\n");
  EXPECT_FALSE(testing::fs::exists(desk));
}

TEST(EraseCommandTest, AChangedVersionEndsWithItsCodeAsTheHostPassesItOn) {
  TempDir dir;
  const std::string desk = dir / "DESKTOP";
  testing::fs::create_directories(desk);
  const ProcessResult run = Kelvarix({"ERASE_DESKTOP", desk, "0", "20.40"}, "YES\n");
  // 301 does not fit in eight bits: 301 - 256 = 45.
  EXPECT_EQ(run.exitStatus, testing::kWindows ? 301 : 45);
  // Only the saved version is searched for, because the running one differs from machine to
  // machine.
  EXPECT_NE(run.output.find("CARVELON time = 20.40\n"), std::string::npos);
  EXPECT_TRUE(testing::fs::exists(desk));
}

}  // namespace
}  // namespace kelvarix

namespace kelvarix {
namespace {

// A path from UTF-8 on every host (a narrow path is read in the code page
// on Windows).
testing::fs::path Utf8Path(const std::string& text) {
  return testing::fs::path(std::u8string(text.begin(), text.end()));
}

// Text from outside (names, paths, the version given, the typed answer) in
// every line the job composes with it: where standard output is a terminal
// its control characters show as escapes, elsewhere it is its own bytes;
// on the watching terminal (standard error) it always shows so. A file
// system holds the names on either host with U+009B, a terminal's CSI in
// UTF-8; the arguments that name nothing hold ESC.
TEST(NamesOnATerminalTest, EveryLineShowsOutsideTextEscapedOnATerminalAndAsGivenElsewhere) {
  testing::CurrentDirGuard cwd;
  TempDir dir;
  const std::string top = dir.path().string() + (testing::kWindows ? "\\" : "/");
  const std::string csi = "\xC2\x9B";
  const std::string desk = top + "d" + csi;
  const std::string deskShown = top + "d\\xc2\\x9b";
  const std::string source = top + "src";
  testing::WriteFile(source, "data");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string given;  // never on a terminal as it is
    std::string shown;  // where the line goes
    bool onStandardOutput;
    bool onTerminal;
    std::function<void(FaultServices&, testing::TestInterrupts&)> arrange;
  };
  const Case cases[] = {
      {"a copy's source",
       {top + "s\x1B]0;PWNED\a", top + "out"},
       "",
       top + "s\x1B]0;PWNED\a",
       top + "s\\033]0;PWNED\\a",
       true,
       true,
       {}},
      {"a copy's destination",
       {source, top + "n\x1B[2K/out"},
       "",
       "\x1B",
       top + "n\\033[2K/out",
       true,
       true,
       {}},
      {"an interrupted copy's destination",
       {source, top + "o" + csi},
       "",
       csi,
       top + "o\\xc2\\x9b",
       false,
       true,
       [](FaultServices& services, testing::TestInterrupts& interrupts) {
         // The copy buffer, freed just before the stamp.
         services.BeforeCall(Service::kFreeMem, 1, [&] { interrupts.noted = true; });
       }},
      {"the version given",
       {"ERASE_DESKTOP", desk, "0", "1\x1B[1A"},
       "",
       "\x1B",
       "= 1\\033[1A\n",
       true,
       false,
       {}},
      {"a desktop that does not exist",
       {"ERASE_DESKTOP", top + "gone" + csi, "0", "0"},
       "",
       csi,
       "\"" + top + "gone\\xc2\\x9b\" does not exist",
       true,
       false,
       {}},
      {"the answer",
       {"ERASE_DESKTOP", desk, "0", "0"},
       "\x1B[6n\n",
       "\x1B",
       "\"\\033[6N\"",
       true,
       false,
       {}},
      {"the desktop and its entries",
       {"ERASE_DESKTOP", desk, "0", "0"},
       "YES\n",
       csi,
       "Erase -------> " + deskShown + "\\f\\xc2\\x9b\nRD ======> " + deskShown + "\n",
       true,
       false,
       {}},
      {"a desktop that cannot be listed",
       {"ERASE_DESKTOP", desk, "0", "0"},
       "YES\n",
       csi,
       "\"" + deskShown + "\\*.*\"",
       true,
       false,
       [](FaultServices& services, testing::TestInterrupts&) {
         services.FailCall(Service::kFindFirst, 1, kErrorAccessDenied);
       }},
  };
  for (const Case& c : cases) {
    for (const bool terminal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (terminal ? " on a terminal" : " into a pipe"));
      testing::fs::create_directories(Utf8Path(desk));
      std::ofstream(Utf8Path(desk + (testing::kWindows ? "\\f" : "/f") + csi)) << "f";
      const auto host = testing::MakeHost(dir.path().string());
      FaultServices services(*host);
      StringConsole console(c.input);
      console.SetTerminal(terminal);
      testing::TestInterrupts interrupts;
      TestTerminal watcher;
      Context ctx(services, console, interrupts, watcher);
      if (c.arrange) c.arrange(services, interrupts);
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), "kelvarix");
      RunCommand(ctx, args);

      const std::string& output = console.output();
      if (terminal) {
        EXPECT_EQ(output.find(c.given), std::string::npos) << output;
      } else {
        EXPECT_EQ(output.find(c.shown), std::string::npos) << output;
      }
      if (c.onStandardOutput) {
        EXPECT_NE(output.find(terminal ? c.shown : c.given), std::string::npos) << output;
      }
      EXPECT_EQ(watcher.screen.find(c.given), std::string::npos) << watcher.screen;
      if (c.onTerminal) {
        EXPECT_NE(watcher.screen.find(c.shown), std::string::npos) << watcher.screen;
      }
    }
  }
}

}  // namespace
}  // namespace kelvarix
