// The examples of README.txt as the zip holds it, run with the system's
// cmd.exe and the kelvarix.exe beside that README: every command prints what
// the text shows below it, so every exit code shown is the one the command
// gives. PowerShell is not run (Wine has none); each of its lines must be a
// cmd.exe line's command beside it, and show that line's output and code.
//
// The text's format: an example line is indented by two spaces. One that
// reads "C:\...> COMMAND" is typed in cmd.exe, one that reads
// "PS C:\...> COMMAND; $LASTEXITCODE" in PowerShell; the indented or blank
// lines below a command, up to the next command, are what it prints. A
// block of examples begins at a command and ends at the first line that is
// neither indented nor blank. The cmd.exe commands of a block run in turn as
// one batch file, in one fresh folder, with kelvarix.exe's folder first on
// the PATH; after every kelvarix command, "echo %ERRORLEVEL%" shows its code.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;

struct Example {
  bool powerShell = false;
  std::string command;
  std::vector<std::string> shown;  // the lines below it, blank ones at the end left out
};
using Block = std::vector<Example>;

constexpr const char* kShowCode = "echo %ERRORLEVEL%";
constexpr const char* kPowerShellCode = "; $LASTEXITCODE";

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines(1);
  for (const char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else if (c != '\r' && c != '\a') {  // the bells are not shown
      lines.back() += c;
    }
  }
  return lines;
}

void TrimBlankEnd(std::vector<std::string>* lines) {
  while (!lines->empty() && lines->back().empty()) lines->pop_back();
}

std::vector<Block> BlocksOf(const std::string& text) {
  static const std::regex cmd(R"(  [A-Z]:\\[^>]*> (.*))");
  static const std::regex powerShell(R"(  PS [A-Z]:\\[^>]*> (.*))");
  std::vector<Block> blocks;
  bool open = false;
  for (const std::string& line : LinesOf(text)) {
    std::smatch match;
    const bool isPowerShell = std::regex_match(line, match, powerShell);
    if (isPowerShell || std::regex_match(line, match, cmd)) {
      if (!open) blocks.emplace_back();
      open = true;
      blocks.back().push_back({isPowerShell, match[1].str(), {}});
    } else if (open && (line.empty() || line.rfind("  ", 0) == 0)) {
      blocks.back().back().shown.push_back(line.empty() ? line : line.substr(2));
    } else {
      open = false;
    }
  }
  for (Block& block : blocks) {
    for (Example& example : block) TrimBlankEnd(&example.shown);
  }
  return blocks;
}

std::string Marker(std::size_t index) {
  return "@@example-" + std::to_string(index) + "@@";
}

// What each cmd.exe command of `block` printed, run as one batch file in a
// fresh folder.
std::vector<std::vector<std::string>> RunInCmd(const Block& block, const std::string& bin) {
  const TempDir dir;
  const std::string folder = dir / "try";
  fs::create_directory(folder);
  std::string batch = "@echo off\r\nset \"PATH=" + bin + ";%PATH%\"\r\n";
  std::vector<std::size_t> commands;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i].powerShell) continue;
    batch += "echo " + Marker(i) + "\r\n" + block[i].command + "\r\n";
    commands.push_back(i);
  }
  testing::WriteFile(dir / "examples.bat", batch);
  const ProcessResult run =
      testing::RunProcess({"cmd.exe", "/c", dir / "examples.bat"}, {}, folder);
  // Nothing on standard error: no command that makes files failed, and the
  // program adds nothing where standard error is a pipe.
  EXPECT_EQ(run.errors, "");
  // Each line belongs to the command whose marker came last.
  std::vector<std::vector<std::string>> printed(block.size());
  std::vector<std::string>* into = nullptr;
  for (const std::string& line : LinesOf(run.output)) {
    bool marker = false;
    for (const std::size_t i : commands) {
      if (line == Marker(i)) {
        into = &printed[i];
        marker = true;
      }
    }
    if (!marker && into != nullptr) into->push_back(line);
  }
  for (auto& lines : printed) TrimBlankEnd(&lines);
  return printed;
}

bool RunsKelvarix(const Example& example) {
  return example.command.find("kelvarix") != std::string::npos;
}

class WindowsReadmeTest : public ::testing::Test {
 protected:
  WindowsReadmeTest()
      : folder_(testing::ProgramPath(KELVARIX_RELEASE_FOLDER)),
        blocks_(BlocksOf(testing::ReadFile(folder_ + "\\README.txt"))) {}

  std::string folder_;  // the zip's folder as the build stages it
  std::vector<Block> blocks_;
};

TEST_F(WindowsReadmeTest, EveryCmdExampleGivesWhatTheTextShows) {
  ASSERT_FALSE(blocks_.empty()) << "no examples found in README.txt";
  // The erase examples look for C:\ZYL\TARNHUB.EXE, which other tests make.
  const testing::ShellDriveTurn turn;
  for (const Block& block : blocks_) {
    SCOPED_TRACE("the block that begins with " + block.front().command);
    const std::vector<std::vector<std::string>> printed = RunInCmd(block, folder_);
    bool runsKelvarix = false;
    for (std::size_t i = 0; i < block.size(); ++i) {
      const Example& example = block[i];
      if (example.powerShell) continue;
      SCOPED_TRACE(example.command);
      EXPECT_EQ(printed[i], example.shown);
      if (!RunsKelvarix(example)) continue;
      runsKelvarix = true;
      const bool codeShown = i + 1 < block.size() && block[i + 1].command == kShowCode &&
                             block[i + 1].shown.size() == 1;
      EXPECT_TRUE(codeShown) << "no " << kShowCode << " with its number after it";
    }
    EXPECT_TRUE(runsKelvarix) << "a block without a kelvarix command";
  }
}

TEST_F(WindowsReadmeTest, EveryPowerShellExampleIsACmdExampleBesideIt) {
  int powerShellExamples = 0;
  for (const Block& block : blocks_) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (!block[i].powerShell) continue;
      ++powerShellExamples;
      const std::string& line = block[i].command;
      SCOPED_TRACE(line);
      ASSERT_TRUE(line.ends_with(kPowerShellCode))
          << "a PowerShell example must end with " << kPowerShellCode;
      const std::string command = line.substr(0, line.size() - std::strlen(kPowerShellCode));
      // The last cmd.exe line before it with the same command, and its code.
      std::size_t twin = i;
      while (twin > 0 && (block[twin - 1].powerShell || block[twin - 1].command != command)) --twin;
      ASSERT_GT(twin, 0u) << "no cmd.exe line above it runs " << command;
      const Example& cmdExample = block[twin - 1];
      ASSERT_TRUE(twin < block.size() && block[twin].command == kShowCode &&
                  !block[twin].shown.empty());
      std::vector<std::string> output = block[i].shown;
      ASSERT_FALSE(output.empty());
      const std::string code = output.back();
      output.pop_back();
      TrimBlankEnd(&output);
      EXPECT_EQ(output, cmdExample.shown);
      EXPECT_EQ(code, block[twin].shown.front());
    }
  }
  EXPECT_GT(powerShellExamples, 0) << "no PowerShell examples found in README.txt";
}

}  // namespace
}  // namespace kelvarix
