// The command line end to end on Linux alone: a path of thousands of
// characters, a layer that cannot start, the erase job over a drive root of
// the test's own, a link to a desktop, and bad input of every kind. Signals:
// entry_signals_linux_test.cc; output: entry_output_linux_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/erase_lines_linux.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;

// Taking args by value lets the binary's path go in front without touching the caller's list, so a
// test names just what a user would type after the program name.
ProcessResult Kelvarix(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), KELVARIX_BINARY);
  return RunProcess(args, input);
}

TEST(DispatchTest, APathOfThousandsOfCharactersIsReportedWhole) {
  TempDir dir;
  // The name is 6000 characters, past Linux's limits of 255 bytes for one name and 4096 for a
  // path, so the kernel refuses it. The test expects that as rc 206, with the path uncut in the
  // message.
  const std::string source = dir / std::string(6000, 's');
  const ProcessResult run = Kelvarix({source, dir / "b"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "\a\nKELVARIX error 1: Open of \"" + source +
                            "\" for reading failed.\n                  KorOpen rc = 206.\n");
}

// A layer that cannot open what it needs must not answer every call with a
// made-up code: the program ends before any job, and says why.
TEST(StartTest, AProgramWhoseLayerCannotStartEndsBeforeAnyJobAndSaysWhy) {
  TempDir dir;
  const std::string root = dir / "no-such-root";
  // The rooted binary takes the directory that stands for the drive as its first argument, ahead
  // of the command line proper. Here that directory was never created, so the failure comes before
  // ERASE_DESKTOP is looked at.
  const ProcessResult run = RunProcess({KELVARIX_ROOTED_BINARY, root, "ERASE_DESKTOP", "C:\\D"});
  EXPECT_EQ(run.exitStatus, 255);
  // Not even the erase job's opening lines may appear. The reason goes to standard error alone,
  // which the next check compares whole.
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors,
            "kelvarix: cannot open the drive root " + root + ": No such file or directory\n");
}

// The erase job end to end, over a drive root of the test's own.
class EraseEndToEndTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts with its own tree of
  // one file at the top and one in a subdirectory. dir_ is already constructed when this body
  // runs, which is why Drive() can be used here.
  EraseEndToEndTest() {
    testing::fs::create_directories(Drive() + "/DESKTOP/sub");
    testing::WriteFile(Drive() + "/DESKTOP/f", "f");
    testing::WriteFile(Drive() + "/DESKTOP/sub/g", "g");
  }
  // The host directory behind the drive: C:\DESKTOP on the command line is DESKTOP under this
  // path, which is where the tests look for what is left.
  std::string Drive() const { return dir_ / "drive"; }
  // Puts the rooted binary and the drive's root before the job's own arguments. The directory is
  // where the process starts, which matters for a desktop given as a relative path.
  ProcessResult Rooted(std::vector<std::string> args, const std::string& input,
                       const std::string& directory = {}) {
    args.insert(args.begin(), {KELVARIX_ROOTED_BINARY, Drive()});
    return RunProcess(args, input, directory);
  }

  TempDir dir_;
};

TEST_F(EraseEndToEndTest, ARemovedTreePrintsProgressTheCountLineAndTheReport) {
  // A lower-case yes has to be accepted, and a surplus last argument must change nothing.
  const ProcessResult run = Rooted({"ERASE_DESKTOP", "C:\\DESKTOP", "0", "0", "ignored"}, "yes\n");
  EXPECT_EQ(run.exitStatus, 199);
  // The order of the lines is part of the check. A directory can be removed only once it is empty,
  // so f and sub\g go first, then sub, then DESKTOP itself.
  EXPECT_EQ(run.output, kSkips + PromptFor("C:\\DESKTOP") +
                            "Erase -------> C:\\DESKTOP\\f\n"
                            "Erase -------> C:\\DESKTOP\\sub\\g\n"
                            "RD ======> C:\\DESKTOP\\sub\n"
                            "RD ======> C:\\DESKTOP\n"
                            ".......................... KorFind count = 9\n"
                            "\nKELVARIX:  Desktop has been deleted successfully.\n\n");
  EXPECT_FALSE(testing::fs::exists(Drive() + "/DESKTOP"));
}

TEST_F(EraseEndToEndTest, ADeclinedEraseHasNoCountLineAndReports200) {
  // An answer that merely starts with "No" counts as a plain NO: the expected output has no line
  // saying that the answer was neither YES nor NO, unlike the answers in the bad input table.
  const ProcessResult run = Rooted({"ERASE_DESKTOP", "C:\\DESKTOP"}, "No thanks\n");
  EXPECT_EQ(run.exitStatus, 200);
  EXPECT_EQ(run.output, kSkips + PromptFor("C:\\DESKTOP") +
                            "\nKELVARIX:  Delete of Desktop has been canceled by user.\n");
  // The deepest file is checked because its survival also proves that both directories above it
  // are still there.
  EXPECT_TRUE(testing::fs::exists(Drive() + "/DESKTOP/sub/g"));
}

TEST_F(EraseEndToEndTest, ARefusedVersionExitsWith45AndNoReport) {
  const ProcessResult run =
      RunProcess({KELVARIX_BINARY, "ERASE_DESKTOP", Drive() + "/DESKTOP", "0", "20.40"}, "YES\n");
  EXPECT_EQ(run.exitStatus, 45);  // 301 in 8 bits
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // text between the checked pieces is left open.
  EXPECT_EQ(run.output.rfind("\aKELVARIX:  No boot drive", 0), 0u);
  EXPECT_NE(run.output.find("CARVELON time = 20.40\n"), std::string::npos);
  const std::string note = "Note that \"Zyl 20.xx\" internally means \"Zyl 2.xx\" externally.\n";
  EXPECT_EQ(run.output.substr(run.output.size() - note.size()), note);  // and no report after
  // The input held a YES, so the refusal of the version has to come before anything is removed.
  EXPECT_TRUE(testing::fs::exists(Drive() + "/DESKTOP/sub/g"));
}

TEST_F(EraseEndToEndTest, ARelativeDesktopIsTheOneUnderTheStartDirectory) {
  // After the existence test the current directory is the drive's root,
  // where a namesake waits: it must survive.
  const std::string start = dir_ / "start";
  // Two directories named DESKTOP now exist, one under the start directory and one under the
  // drive's root. Resolving the relative name again after the change of directory would erase the
  // wrong one.
  testing::fs::create_directories(start + "/DESKTOP");
  testing::WriteFile(start + "/DESKTOP/mine", "mine");
  const ProcessResult run = Rooted({"ERASE_DESKTOP", "DESKTOP"}, "YES\n", start);
  EXPECT_EQ(run.exitStatus, 199);
  // Progress lines keep the desktop as the user spelled it, so the path stays relative here
  // instead of showing where it was found.
  EXPECT_NE(run.output.find("Erase -------> DESKTOP\\mine\n"), std::string::npos);
  EXPECT_FALSE(testing::fs::exists(start + "/DESKTOP"));
  EXPECT_TRUE(testing::fs::exists(Drive() + "/DESKTOP/sub/g"));
}

// The input is empty and the expected output holds no prompt, so an absent desktop must be settled
// without a question. The exit status is 199, as after a real erase, so the printed text alone
// tells the two apart.
TEST_F(EraseEndToEndTest, AnAbsentDesktopPrintsItsTwoLinesAndNoCountLine) {
  const ProcessResult run = Rooted({"ERASE_DESKTOP", "C:\\GONE"}, "");
  EXPECT_EQ(run.exitStatus, 199);
  EXPECT_EQ(run.output, kSkips +
                            "KELVARIX:  Directory \"C:\\GONE\" does not exist.\n"
                            "           It is assumed you have already erased it.\n\n");
}

TEST_F(EraseEndToEndTest, ADesktopLinkSpelledWithATrailingSlashIsNotFollowed) {
  testing::fs::create_directories(dir_ / "target");
  testing::WriteFile(dir_ / "target/precious", "precious");
  ASSERT_EQ(symlink((dir_ / "target").c_str(), (dir_ / "desklink").c_str()), 0);
  // On Linux a slash after a link's name makes path lookup go through the link, so a test for a
  // link on this spelling would see the target directory instead.
  const std::string desktop = dir_ / "desklink/";  // as tab completion leaves it
  const ProcessResult run =
      RunProcess({KELVARIX_BINARY, "ERASE_DESKTOP", desktop, "0", "0"}, "YES\n");
  EXPECT_EQ(run.exitStatus, 201);
  // The existence test and the prompt are passed and the scan is what refuses, with rc 3. The
  // count line is therefore printed, unlike for an absent or declined desktop.
  EXPECT_EQ(run.output, kSkips + PromptFor(desktop) + "\nKELVARIX:  Unable to scan \"" + desktop +
                            "\\*.*\".  Does this directory exist?\n"
                            ".......................... KorFind count = 1\n"
                            "\a\nKELVARIX error 201: KorFindFirst rc = 3.\n");
  EXPECT_EQ(testing::ReadFile(dir_ / "target/precious"), "precious");
}

TEST_F(EraseEndToEndTest, TheWholePromptReachesAPipeBeforeTheAnswerIsRead) {
  testing::InteractiveProcess tool(
      {KELVARIX_ROOTED_BINARY, Drive(), "ERASE_DESKTOP", "C:\\DESKTOP", "0", "0"});
  // Output to a pipe is normally held in a buffer, so a prompt that was not flushed would stay
  // inside the process while it waits for an answer. Typing before the prompt is seen would hide
  // that, since the text would still come out at the end.
  ASSERT_TRUE(tool.WaitForOutput(PromptFor("C:\\DESKTOP"), 20)) << tool.output();
  tool.Type("NO\n");
  const ProcessResult run = tool.Finish();
  EXPECT_EQ(run.exitStatus, 200);
  EXPECT_EQ(run.output, kSkips + PromptFor("C:\\DESKTOP") +
                            "\nKELVARIX:  Delete of Desktop has been canceled by user.\n");
}

}  // namespace
}  // namespace kelvarix

namespace kelvarix {
namespace {

// ---- Bad input at the command line ----

const std::string k18 = std::string(18, ' '), k19 = std::string(19, ' ');

// The 18 spaces of k18 put "KorOpen" under the text after "KELVARIX error 1: ", which is 18
// characters long. The error number is also the exit status in the rows that use this.
std::string SourceFailed(const std::string& path, int rc) {
  return "\a\nKELVARIX error 1: Open of \"" + path + "\" for reading failed.\n" + k18 +
         "KorOpen rc = " + std::to_string(rc) + ".\n";
}
std::string DestinationFailed(const std::string& path, int rc) {
  return "\a\nKELVARIX error 2: Open of \"" + path + "\" for writing failed.\n" + k18 +
         "KorOpen rc = " + std::to_string(rc) + ".\n";
}
// Error 14 has one digit more, so the second line is indented by 19 spaces. Most bad destinations
// in the table are expected here; the empty one alone ends as error 2.
std::string ProbeFailed(const std::string& path, int rc) {
  return "\a\nKELVARIX error 14: Open (READONLY) failed for \"" + path + "\".\n" + k19 +
         "KorOpen rc = " + std::to_string(rc) + ".\n";
}
std::string Absent(const std::string& desktop) {
  return kSkips + "KELVARIX:  Directory \"" + desktop + "\" does not exist.\n" +
         "           It is assumed you have already erased it.\n\n";
}
// The answer is given as the tool repeats it, not as it was typed: a megabyte of 'y' comes back as
// twenty 'Y's, in upper case and cut to 20 characters.
std::string Declined(const std::string& answer) {
  return kSkips + PromptFor("desk") + "\n*** ERROR ***   \"" + answer +
         "\" is neither \"YES\" nor \"NO\".  \"NO\" is assumed.\n" +
         "\nKELVARIX:  Delete of Desktop has been canceled by user.\n";
}

struct BadInput {
  // Also used as the suffix of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  std::vector<std::string> args;  // run in a directory holding a file "src",
                                  // a directory "desk", a FIFO "fifo"
  std::string input;
  int exitStatus;
  std::string output;
  // Names that vanish or appear beyond these fail the test, so a row that should leave nothing
  // behind keeps this empty.
  std::set<std::string> created;  // new names in that directory afterwards
};
// GoogleTest finds this by argument lookup and prints the short name for a failing row, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const BadInput& c, std::ostream* os) {
  *os << c.name;
}

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

// Looks at the top level only and returns a set, because a directory is listed in no particular
// order.
std::set<std::string> Names(const testing::fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : testing::fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST_P(BadInputTest, EndsWithADefinedCodeAndMessageAndWritesNothingElse) {
  TempDir dir;
  testing::WriteFile(dir / "src", "source");
  testing::fs::create_directories(dir / "desk/sub");
  testing::WriteFile(dir / "desk/sub/f", "keep");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  // Taken after the setup and before the run, so what is compared later is exactly the starting
  // names plus those the row allows.
  std::set<std::string> expected = Names(dir.path());
  expected.insert(GetParam().created.begin(), GetParam().created.end());

  std::vector<std::string> args = GetParam().args;
  args.insert(args.begin(), KELVARIX_BINARY);
  const ProcessResult run = RunProcess(args, GetParam().input, dir.path(), 60);
  EXPECT_EQ(run.exitStatus, GetParam().exitStatus);
  EXPECT_EQ(run.output, GetParam().output);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(Names(dir.path()), expected);
  // The rows that name desk give answers that must not count as YES, and those that answer YES
  // name something else, so this file has to survive in every row.
  EXPECT_EQ(testing::ReadFile(dir / "desk/sub/f"), "keep");
  EXPECT_EQ(testing::ReadFile(dir / "src"), "source");
}

// Far beyond the path limits, yet below the 128 KiB that Linux allows for a single argument, so
// the program does start and has to refuse the path itself.
const std::string kLong(100000, 'L');
// Holds bytes that are not valid UTF-8, control characters and a terminal escape sequence. The
// message is expected to repeat them unchanged.
const std::string kBinary = "\x80\xff\x01\x1b[31m\t\x7f";

std::vector<std::string> ManyOptions() {
  std::vector<std::string> args = {"src", "dst"};
  // Even turns add "junk" and odd ones "/x", 200 of each, so with the two paths and the final "-v"
  // the command gets 403 arguments. The copy must still be made: that row alone expects a new
  // file, dst.
  for (int i = 0; i < 400; ++i) args.push_back(i % 2 ? "/x" : "junk");
  args.push_back("-v");
  return args;
}

// The answer with a NUL needs its length spelled out, 5 with the newline and 4 as repeated,
// because a string built from the bare literal would end after the Y. The FIFO rows have nobody at
// the other end, where a plain blocking open would wait for ever, so they expect a refusal with rc
// 5 or, as a desktop, the report of an absent directory.
INSTANTIATE_TEST_SUITE_P(
    Table, BadInputTest,
    ::testing::Values(
        BadInput{"EmptyArguments", {"", ""}, "", 1, SourceFailed("", 110), {}},
        BadInput{"EmptyDestination", {"src", ""}, "", 2, DestinationFailed("", 2), {}},
        BadInput{"EmptyDesktop", {"ERASE_DESKTOP", ""}, "YES\n", 199, Absent(""), {}},
        BadInput{"LongSource", {kLong, "dst"}, "", 1, SourceFailed(kLong, 206), {}},
        BadInput{"LongDestination", {"src", kLong}, "", 14, ProbeFailed(kLong, 206), {}},
        BadInput{"LongDesktop",
                 {"ERASE_DESKTOP", kLong},
                 "YES\n",
                 254,
                 kSkips + "\a\nKELVARIX error 254: KorSetCurrentDir rc = 206.\n",
                 {}},
        BadInput{"BinaryInPaths", {kBinary, "dst"}, "", 1, SourceFailed(kBinary, 110), {}},
        BadInput{"FormatsInPaths", {"src", "%n%s%x/dst"}, "", 14, ProbeFailed("%n%s%x/dst", 3), {}},
        BadInput{"BinaryAnswer",
                 {"ERASE_DESKTOP", "desk"},
                 "\x80\xff\x07\x1b\n",
                 200,
                 Declined("\x80\xff\x07\x1b"),
                 {}},
        BadInput{"AnswerWithNul",
                 {"ERASE_DESKTOP", "desk"},
                 std::string("Y\0ES\n", 5),
                 200,
                 Declined(std::string("Y\0ES", 4)),
                 {}},
        BadInput{"MegabyteAnswer",
                 {"ERASE_DESKTOP", "desk"},
                 std::string(1 << 20, 'y'),
                 200,
                 Declined(std::string(20, 'Y')),
                 {}},
        BadInput{"HundredsOfOptions", ManyOptions(), "", 100, "", {"dst"}},
        BadInput{"DestinationIsADirectory", {"src", "desk"}, "", 14, ProbeFailed("desk", 5), {}},
        BadInput{
            "DestinationIsADevice", {"src", "/dev/null"}, "", 14, ProbeFailed("/dev/null", 5), {}},
        BadInput{"DestinationIsAFifo", {"src", "fifo"}, "", 14, ProbeFailed("fifo", 5), {}},
        BadInput{"SourceIsAFifo", {"fifo", "dst"}, "", 1, SourceFailed("fifo", 5), {}},
        BadInput{"SourceIsAnEndlessDevice",
                 {"/dev/zero", "dst"},
                 "",
                 1,
                 SourceFailed("/dev/zero", 5),
                 {}},
        BadInput{"DesktopIsAFile", {"ERASE_DESKTOP", "src"}, "YES\n", 199, Absent("src"), {}},
        BadInput{"DesktopIsADevice",
                 {"ERASE_DESKTOP", "/dev/null"},
                 "YES\n",
                 199,
                 Absent("/dev/null"),
                 {}},
        BadInput{"DesktopIsAFifo", {"ERASE_DESKTOP", "fifo"}, "YES\n", 199, Absent("fifo"), {}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kelvarix
