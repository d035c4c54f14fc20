// What a person at a terminal sees besides the program's own output: a long
// copy's progress, the description of a failure, what an interruption left. Standard
// error is a pseudo-terminal that the test opened; beside each case the same
// run with standard error a pipe shows that a script sees no change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/result_codes.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::RunAtATerminal;
using testing::RunOnATerminal;
using testing::ScreenOf;

class TerminalTest : public ::testing::Test {
 protected:
  std::vector<std::string> Program(std::vector<std::string> args) const {
    args.insert(args.begin(), KELVARIX_BINARY);
    return args;
  }
  // A file of `mebibytes` MiB of data.
  std::string MakeSource(int mebibytes) const {
    const std::string path = dir_ / "src";
    std::ofstream out(path, std::ios::binary);
    const std::string piece = testing::PatternBytes(1 << 20);
    for (int i = 0; i < mebibytes; ++i) out << piece;
    return path;
  }
  // Waits until `path` holds data (the copy has begun, and with it the
  // clock that the line waits for: held as soon as the file exists, the job
  // could start its clock after the hold and finish within the second),
  // then holds the process stopped for longer than that second; sends
  // `signal` meanwhile, if any.
  static std::function<void(pid_t)> HoldOnce(const std::string& path, int signal = 0) {
    return [path, signal](pid_t pid) {
      const auto copying = [&path] {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(path, error);
        return !error && size > 0;
      };
      for (int i = 0; i < 10000 && !copying(); ++i) usleep(1000);
      kill(pid, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      if (signal != 0) kill(pid, signal);
      kill(pid, SIGCONT);
    };
  }
  // Whether the screen holds nothing but blanks: whatever was drawn went.
  static bool Blank(const std::string& screen) {
    return screen.find_first_not_of(" \n") == std::string::npos;
  }

  testing::TempDir dir_;
};

// A failure adds one line in words after the report, with the path it
// concerned: what happened, also where the layer or the job refused it
// itself (a directory named as a file, a copy onto its own source under any
// spelling); standard output is the same byte for byte, and so is the
// exit status.
TEST_F(TerminalTest, AFailureIsSaidInWordsOnATerminalOnly) {
  testing::WriteFile(dir_ / "src", "data");
  fs::create_directory(dir_.path() / "backup");
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("src", dir_.path() / "link");
  fs::create_symlink("nothing", dir_.path() / "dangling");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitStatus;
    std::string description;
  };
  const Case cases[] = {
      {"a missing source",
       {dir_ / "missing.ini", dir_ / "out"},
       kResultSourceOpenFailed,
       "kelvarix: No such file or directory: " + (dir_ / "missing.ini") + "\n"},
      {"a destination in a missing directory",
       {dir_ / "src", dir_ / "nodir/out"},
       kResultDestinationProbeFailed,
       "kelvarix: No such file or directory: " + (dir_ / "nodir/out") + "\n"},
      {"a source that differs when verified",
       {"/proc/sys/kernel/random/uuid", dir_ / "uuid", "/V"},
       kResultVerifyFailed,
       "kelvarix: the copy differs from its source: " + (dir_ / "uuid") + "\n"},
      {"a destination that is a directory, as Tab leaves it",
       {dir_ / "src", dir_ / "backup/"},
       kResultDestinationProbeFailed,
       "kelvarix: Is a directory: " + (dir_ / "backup/") + "\n"},
      {"a source that is a directory",
       {dir_ / "backup", dir_ / "out"},
       kResultSourceOpenFailed,
       "kelvarix: Is a directory: " + (dir_ / "backup") + "\n"},
      {"a source that is a FIFO",
       {dir_ / "fifo", dir_ / "out"},
       kResultSourceOpenFailed,
       "kelvarix: Not a regular file: " + (dir_ / "fifo") + "\n"},
      {"a destination that is a link to no file",
       {dir_ / "src", dir_ / "dangling"},
       kResultDestinationOpenFailed,
       "kelvarix: not created through a link that leads to no file: " + (dir_ / "dangling") + "\n"},
      {"the source as its destination, by the same name",
       {dir_ / "src", dir_ / "src"},
       kResultDestinationOpenFailed,
       "kelvarix: the destination is the source itself: " + (dir_ / "src") + "\n"},
      {"the source as its destination, spelled ./name",
       {dir_ / "src", dir_ / "./src"},
       kResultDestinationOpenFailed,
       "kelvarix: the destination is the source itself: " + (dir_ / "./src") + "\n"},
      {"the source as its destination, through a link to it",
       {dir_ / "src", dir_ / "link"},
       kResultDestinationOpenFailed,
       "kelvarix: the destination is the source itself: " + (dir_ / "link") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult seen = RunOnATerminal(Program(c.args));
    const ProcessResult piped = RunOnATerminal(Program(c.args), {}, {}, false);
    EXPECT_EQ(ScreenOf(seen.errors), c.description + "\n");
    EXPECT_EQ(piped.errors, "");
    EXPECT_EQ(seen.output, piped.output);
    EXPECT_EQ(seen.exitStatus, c.exitStatus);
    EXPECT_EQ(piped.exitStatus, c.exitStatus);
  }
  EXPECT_EQ(testing::ReadFile(dir_ / "src"), "data");
}

// A command line that does what it says, but likely not what its writer
// meant, is said in words at a terminal, after what the job printed: an
// option without its "/" (the copy runs unverified), options before the
// paths (the first names no file), the erase's keyword in other letters (a
// copy runs), an erase that found no desktop or a file in its place (199:
// taken for erased). Into a pipe nothing is added and the output is the same.
TEST_F(TerminalTest, WhatACommandLineLikelyMeantIsSaidOnATerminalOnly) {
  testing::WriteFile(dir_ / "src", "data");
  testing::WriteFile(dir_ / "afile", "a file, not a desktop");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitStatus;
    std::string said;
  };
  const Case cases[] = {
      {"an option without its slash",
       {dir_ / "src", dir_ / "out1", "V"},
       kResultCopied,
       "kelvarix: \"V\" was not read as an option, which begins with / or -: did you mean /V?\n"},
      {"options before the paths",
       {"/V", dir_ / "src", dir_ / "out2"},
       kResultSourceOpenFailed,
       "kelvarix: No such file or directory: /V\n"
       "kelvarix: options come after the source and the destination (kelvarix SOURCE "
       "DESTINATION /V): /V\n"},
      {"the keyword in small letters",
       {"erase_desktop", dir_ / "desk", "0", "0"},
       kResultSourceOpenFailed,
       "kelvarix: No such file or directory: erase_desktop\n"
       "kelvarix: the erase's keyword is ERASE_DESKTOP, in capitals: this was a copy of a file "
       "of that name: erase_desktop\n"},
      {"an erase of no desktop",
       {"ERASE_DESKTOP", dir_ / "missing", "0", "0"},
       kResultDesktopErased,
       "kelvarix: nothing was erased: no directory by that name is there: " + (dir_ / "missing") +
           "\n"},
      {"an erase of a file",
       {"ERASE_DESKTOP", dir_ / "afile", "0", "0"},
       kResultDesktopErased,
       "kelvarix: nothing was erased: that is not a directory: " + (dir_ / "afile") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult seen = RunOnATerminal(Program(c.args));
    const ProcessResult piped = RunOnATerminal(Program(c.args), {}, {}, false);
    EXPECT_EQ(ScreenOf(seen.errors), c.said + "\n");
    EXPECT_EQ(piped.errors, "");
    EXPECT_EQ(seen.output, piped.output);
    EXPECT_EQ(seen.exitStatus, c.exitStatus);
    EXPECT_EQ(piped.exitStatus, c.exitStatus);
  }
  EXPECT_EQ(testing::ReadFile(dir_ / "afile"), "a file, not a desktop");
}

// A copy that runs longer than a second shows one line that it updates in
// place, and erases it at the end: the screen holds what it held before.
TEST_F(TerminalTest, ALongCopyShowsItsProgressThenLeavesTheScreenAsItWas) {
  const std::string source = MakeSource(512);
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "a terminal" : "a pipe");
    const std::string copy = dir_ / "copy";
    fs::remove(copy);
    const ProcessResult run =
        RunOnATerminal(Program({source, copy, "/V"}), {}, HoldOnce(copy), terminal);
    EXPECT_EQ(run.exitStatus, kResultCopied);
    EXPECT_EQ(run.output, "");
    if (terminal) {
      EXPECT_NE(run.errors.find("\rkelvarix: copying "), std::string::npos)
          << ::testing::PrintToString(run.errors);
      EXPECT_TRUE(Blank(ScreenOf(run.errors))) << ScreenOf(run.errors);
    } else {
      EXPECT_EQ(run.errors, "");
    }
  }
}

// An interruption says what it left: the partial copy deleted, or the last
// entry the erase names as removed.
TEST_F(TerminalTest, AnInterruptionSaysOnTheTerminalWhatItLeft) {
  const std::string source = MakeSource(512);
  const std::string copy = dir_ / "copy";
  const ProcessResult copied = RunOnATerminal(Program({source, copy}), {}, HoldOnce(copy, SIGINT));
  EXPECT_EQ(copied.signal, SIGINT);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_NE(ScreenOf(copied.errors)
                .find("kelvarix: interrupted; the partial copy " + copy + " was deleted\n"),
            std::string::npos)
      << ScreenOf(copied.errors);

  const std::string desk = dir_ / "desk";
  fs::create_directory(desk);
  for (int i = 0; i < 3000; ++i) testing::WriteFile(desk + "/f" + std::to_string(10000 + i), "");
  const std::string first = desk + "/f10000";
  const ProcessResult erased =
      RunOnATerminal(Program({"ERASE_DESKTOP", desk, "0", "0"}), "YES\n", [&](pid_t pid) {
        for (int i = 0; i < 10000 && fs::exists(first); ++i) usleep(100);
        kill(pid, SIGINT);
      });
  EXPECT_EQ(erased.signal, SIGINT);
  EXPECT_EQ(ScreenOf(erased.errors),
            "kelvarix: interrupted; the last line above names the last entry removed\n\n");
}

// An interrupted copy says what it left: the part written so far deleted,
// or, once the copy was whole and was being verified, the complete copy
// kept, neither verified nor stamped. The program is stopped at the exact
// moment (the copy's creation; its reopening past the cache to be
// verified) while it is interrupted. Into a pipe the same run writes
// nothing on standard error and the same on standard output.
TEST_F(TerminalTest, AnInterruptedCopySaysWhatItLeft) {
  const std::string source = MakeSource(1);
  const std::string copy = dir_ / "copy";
  struct Case {
    const char* name;
    bool (*moment)(const testing::SystemCall&);
    std::string description;
    bool kept;
  };
  const Case cases[] = {
      {"while the copy is written",
       [](const testing::SystemCall& call) {
         return call.number == SYS_openat && (call.arguments[2] & O_CREAT) != 0 &&
                call.TextAt(1) == "copy";
       },
       "kelvarix: interrupted; the partial copy " + copy + " was deleted\n", false},
      {"while the complete copy is verified",
       [](const testing::SystemCall& call) {
         return call.number == SYS_openat && (call.arguments[2] & O_DIRECT) != 0;
       },
       "kelvarix: interrupted while verifying: the copy " + copy +
           " is complete but not verified, and not stamped\n",
       true},
  };
  for (const Case& c : cases) {
    for (const bool terminal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (terminal ? ", at a terminal" : ", into a pipe"));
      bool stopped = false;
      const ProcessResult run = testing::RunStoppedAtSystemCall(
          Program({source, copy, "/V"}), "", c.moment, 1, [](pid_t pid) { kill(pid, SIGINT); },
          &stopped, {}, terminal);
      ASSERT_TRUE(stopped);
      EXPECT_EQ(run.signal, SIGINT);
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(fs::exists(copy), c.kept);
      if (c.kept) {
        EXPECT_EQ(testing::ReadFile(copy), testing::ReadFile(source));
      }
      fs::remove(copy);
      if (terminal) {
        EXPECT_EQ(ScreenOf(run.errors), c.description + "\n");
      } else {
        EXPECT_EQ(run.errors, "");
      }
    }
  }
}

// Names a user chose, as the program is given them and as a terminal must
// show them; the last two are the legitimate case, shown as they are.
struct PlantedName {
  std::string name;
  std::string shown;
};
const PlantedName kPlantedNames[] = {
    {"a\x1B]0;PWNED\a", "a\\033]0;PWNED\\a"},            // sets the window's title
    {"b\x1B[1A\x1B[2KErase", "b\\033[1A\\033[2KErase"},  // erases the line above
    {"c\x1B[6n", "c\\033[6n"},                           // the terminal answers
    {"d\nErase -------> C:\\IMPORTANT.DOC", "d\\nErase -------> C:\\IMPORTANT.DOC"},
    {"e\xC2\x9B"
     "6n",
     "e\\xc2\\x9b6n"},  // CSI as a C1 control in UTF-8
    {"f\x9B"
     "6n",
     "f\\x9b6n"},  // and as a byte of its own
    {"Z\xC3\xBCrich 100%.ini", "Z\xC3\xBCrich 100%.ini"},
    {"back\\slash", "back\\slash"},
};

// Whether `text` is `head`, then each of `lines` once in any order (a
// listing's order is the file system's), then `tail`, and nothing else.
::testing::AssertionResult HeadLinesInAnyOrderTail(const std::string& text, const std::string& head,
                                                   std::vector<std::string> lines,
                                                   const std::string& tail) {
  if (text.size() < head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return ::testing::AssertionFailure()
           << "head or tail differs: " << ::testing::PrintToString(text);
  }
  std::string middle = text.substr(head.size(), text.size() - head.size() - tail.size());
  // The longest first: a shorter line may be the end of a longer one.
  std::sort(lines.begin(), lines.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& line : lines) {
    const std::size_t at = middle.find(line);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "no line " << ::testing::PrintToString(line) << " in "
                                           << ::testing::PrintToString(text);
    }
    middle.erase(at, line.size());
  }
  if (!middle.empty()) {
    return ::testing::AssertionFailure() << "more: " << ::testing::PrintToString(middle);
  }
  return ::testing::AssertionSuccess();
}

// Root erases a desktop in which a user named her files and a directory to
// drive root's terminal. With standard output and standard error the
// terminal, every line shows the names' control characters as escapes: the
// terminal receives no ESC, no CSI byte and no line feed but the program's
// own, and the program's own bells and lines are all there. Into a pipe the
// lines hold the names' own bytes, as ever.
TEST_F(TerminalTest, NamesAUserPlantedAreShownEscapedOnATerminalAndAsTheirBytesInAPipe) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string desk = dir_ / "desk";
  const PlantedName folder = {"g\x1B[2J", "g\\033[2J"};
  // The desktop, hers (the user nobody's when the tests run as root), with
  // the names she chose in it.
  const auto plant = [&] {
    fs::create_directory(desk);
    if (testing::IsRoot() && chown(desk.c_str(), testing::kNobody, testing::kNoGroup) != 0) {
      return false;
    }
    return testing::RunInChildAsNobody([&] {
      for (const PlantedName& planted : kPlantedNames) {
        testing::WriteFile(desk + "/" + planted.name, "");
      }
      fs::create_directory(desk + "/" + folder.name);
      testing::WriteFile(desk + "/" + folder.name + "/h", "");
    });
  };
  const std::string head =
      "\aKELVARIX:  No boot drive was passed.  TARNHUB checking will be skipped.\n"
      "\aKELVARIX:  No Zyl version was passed.  Version checking will be skipped.\n" +
      testing::ExpectedPrompt(desk);
  const std::string tail = "RD ======> " + desk +
                           "\n.......................... KorFind count = 16\n"
                           "\nKELVARIX:  Desktop has been deleted successfully.\n\n";
  const auto lines = [&](bool shown) {
    std::vector<std::string> expected;
    const auto name = [shown](const PlantedName& planted) {
      return shown ? planted.shown : planted.name;
    };
    for (const PlantedName& planted : kPlantedNames) {
      expected.push_back("Erase -------> " + desk + "\\" + name(planted) + "\n");
    }
    expected.push_back("Erase -------> " + desk + "\\" + name(folder) + "\\h\n");
    expected.push_back("RD ======> " + desk + "\\" + name(folder) + "\n");
    return expected;
  };
  const std::vector<std::string> program = Program({"ERASE_DESKTOP", desk, "0", "0"});

  ASSERT_TRUE(plant());
  const ProcessResult seen = RunAtATerminal(program, "YES\n");
  EXPECT_EQ(seen.exitStatus, kResultDesktopErased);
  EXPECT_FALSE(fs::exists(desk));
  EXPECT_EQ(seen.output.find_first_of("\x1B\x9B"), std::string::npos)
      << ::testing::PrintToString(seen.output);
  EXPECT_TRUE(HeadLinesInAnyOrderTail(seen.output, head, lines(true), tail));

  ASSERT_TRUE(plant());
  const ProcessResult piped = RunOnATerminal(program, "YES\n", {}, false);
  EXPECT_EQ(piped.exitStatus, kResultDesktopErased);
  EXPECT_EQ(piped.errors, "");
  EXPECT_TRUE(HeadLinesInAnyOrderTail(piped.output, head, lines(false), tail));
}

// A copy whose source path holds escapes fails: the report on standard
// output and the description on standard error show the path escaped on the
// terminal; into pipes the report holds the path's bytes and standard error
// gets nothing.
TEST_F(TerminalTest, AFailuresPathIsShownEscapedInTheReportAndInItsDescription) {
  const std::string source = dir_ / "s\x1B]0;PWNED\a\x1B[6n\nKorOpen rc = 0.\x9B";
  const std::string shown = dir_ / "s\\033]0;PWNED\\a\\033[6n\\nKorOpen rc = 0.\\x9b";
  const auto report = [](const std::string& path) {
    return "\a\nKELVARIX error 1: Open of \"" + path + "\" for reading failed.\n" +
           std::string(18, ' ') + "KorOpen rc = 110.\n";
  };
  const std::vector<std::string> program = Program({source, dir_ / "out"});
  const ProcessResult seen = RunAtATerminal(program);
  EXPECT_EQ(seen.exitStatus, kResultSourceOpenFailed);
  EXPECT_EQ(seen.output, report(shown) + "kelvarix: No such file or directory: " + shown + "\n");

  const ProcessResult piped = RunOnATerminal(program, {}, {}, false);
  EXPECT_EQ(piped.exitStatus, kResultSourceOpenFailed);
  EXPECT_EQ(piped.output, report(source));
  EXPECT_EQ(piped.errors, "");
}

}  // namespace
}  // namespace kelvarix
