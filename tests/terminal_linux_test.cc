// What a person at a terminal sees besides the program's own output: a long
// copy's progress, the words of a failure, what an interruption left. Standard
// error is a pseudo-terminal that the test opened; beside each case the same
// run with standard error a pipe shows that a script sees no change.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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
// concerned; standard output is the same byte for byte.
TEST_F(TerminalTest, AFailureIsSaidInWordsOnATerminalOnly) {
  testing::WriteFile(dir_ / "src", "data");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string words;
  };
  const Case cases[] = {
      {"a missing source",
       {dir_ / "missing.ini", dir_ / "out"},
       "kelvarix: No such file or directory: " + (dir_ / "missing.ini") + "\n"},
      {"a destination in a missing directory",
       {dir_ / "src", dir_ / "nodir/out"},
       "kelvarix: No such file or directory: " + (dir_ / "nodir/out") + "\n"},
      {"a source that differs when verified",
       {"/proc/sys/kernel/random/uuid", dir_ / "uuid", "/V"},
       "kelvarix: the copy differs from its source: " + (dir_ / "uuid") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult seen = RunOnATerminal(Program(c.args));
    const ProcessResult piped = RunOnATerminal(Program(c.args), {}, {}, false);
    EXPECT_EQ(ScreenOf(seen.errors), c.words + "\n");
    EXPECT_EQ(piped.errors, "");
    EXPECT_EQ(seen.output, piped.output);
    EXPECT_EQ(seen.exitStatus, piped.exitStatus);
    EXPECT_NE(seen.exitStatus, kResultCopied);
  }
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

}  // namespace
}  // namespace kelvarix
