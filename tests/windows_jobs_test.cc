// The two jobs end to end on Windows against other processes' opens: a
// source held or shared, its access time kept, a destination held deny-write,
// a shell program held as the loader holds it; and the system's own attrib
// agreeing with the attributes a copy was given.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/windows/wide_text.h"
#include "tests/test_support.h"
#include "tests/windows_services_fixture.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// ---- The jobs end to end against other processes' opens ----

class WindowsJobTest : public ::testing::Test {
 protected:
  ProcessResult Kelvarix(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), testing::ProgramPath(KELVARIX_BINARY));
    return testing::RunProcess(args, input);
  }
  TempDir dir_;
};

TEST_F(WindowsJobTest, ASourceHeldDenyReadWriteGives1With32) {
  WriteFile(dir_ / "src", "data");
  Holder holder = Holder::Raw(dir_ / "src", GENERIC_READ, 0);
  ASSERT_TRUE(holder.Holds());
  const ProcessResult run = Kelvarix({dir_ / "src", dir_ / "dst"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "\a\nKELVARIX error 1: Open of \"" + (dir_ / "src") +
                            "\" for reading failed.\n                  KorOpen rc = 32.\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "dst"));
}

TEST_F(WindowsJobTest, ASourceHeldForReadingAndWritingWithFullSharingIsCopied) {
  WriteFile(dir_ / "src", "data");
  Holder holder = Holder::Raw(dir_ / "src", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(holder.Holds());
  const ProcessResult run = Kelvarix({dir_ / "src", dir_ / "dst", "/V"});
  EXPECT_EQ(run.exitStatus, 100);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(ReadFile(dir_ / "dst"), "data");
}

// The source is read twice, for the copy and for its verification; its
// access time stays, and the copy gets the source's times as they were.
TEST_F(WindowsJobTest, ACopyAndItsVerificationLeaveTheSourcesAccessTime) {
  const std::string why = WhyAccessTimesShowNothing(dir_ / "scratch");
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string data = testing::PatternBytes(200000);
  WriteFile(dir_ / "src", data);
  testing::SetTimesOf(dir_ / "src", kLongAgo);
  const ProcessResult run = Kelvarix({dir_ / "src", dir_ / "dst", "/V"});
  EXPECT_EQ(run.exitStatus, 100);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(AccessTimeOf(dir_ / "src"), kLongAgoAccessed);
  EXPECT_TRUE(testing::TimesOf(dir_ / "dst") == kLongAgo);
  EXPECT_EQ(ReadFile(dir_ / "dst"), data);
}

// The attributes cleared so that the destination could be opened for writing
// are put back when that open is refused.
TEST_F(WindowsJobTest, ADestinationHeldDenyWriteGives2With32AndKeepsItsContentsAndAttributes) {
  WriteFile(dir_ / "src", "new");
  WriteFile(dir_ / "dst", "kept");
  constexpr std::uint32_t kKept = kAttrReadOnly | kAttrHidden | kAttrSystem;
  testing::SetAttributesOf(dir_ / "dst", kKept);
  Holder holder = Holder::Raw(dir_ / "dst", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(holder.Holds());
  const ProcessResult run = Kelvarix({dir_ / "src", dir_ / "dst"});
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.output, "\a\nKELVARIX error 2: Open of \"" + (dir_ / "dst") +
                            "\" for writing failed.\n                  KorOpen rc = 32.\n");
  holder.Release();
  EXPECT_EQ(ReadFile(dir_ / "dst"), "kept");
  EXPECT_EQ(testing::AttributesOf(dir_ / "dst") & ~kAttrArchive, kKept);
  testing::SetAttributesOf(dir_ / "dst", 0);
}

// A running program's executable is held by the loader for reading, sharing
// reading and deletion; the shell test's deny-all open then fails with 32.
TEST_F(WindowsJobTest, AShellProgramHeldAsTheLoaderHoldsItRefusesTheEraseWith300) {
  const testing::ShellDriveTurn turn;
  std::error_code failed;
  fs::create_directories("C:\\ZYL", failed);
  if (failed) GTEST_SKIP() << "cannot make C:\\ZYL: " << failed.message();
  WriteFile("C:\\ZYL\\TARNHUB.EXE", "program");
  fs::create_directories(dir_.path() / "DESKTOP");
  WriteFile(dir_ / "DESKTOP/f", "f");
  ProcessResult run;
  {
    Holder holder =
        Holder::Raw("C:\\ZYL\\TARNHUB.EXE", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    ASSERT_TRUE(holder.Holds());
    run = Kelvarix({"ERASE_DESKTOP", dir_ / "DESKTOP", "C:", "0"}, "YES\n");
  }
  fs::remove_all("C:\\ZYL", failed);
  EXPECT_EQ(run.exitStatus, 300);  // all 32 bits of the exit code
  EXPECT_NE(run.output.find("Quorvane Shell is active"), std::string::npos) << run.output;
  EXPECT_TRUE(fs::exists(dir_.path() / "DESKTOP/f"));
}

// ---- The system's own attrib and the program agree ----

// The system's attrib program, or empty where there is none.
std::string AttribProgram() {
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  const std::wstring program = std::wstring(system, length) + L"\\attrib.exe";
  std::string text;
  if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES || !Narrow(program, &text))
    return {};
  return text;
}

// The attribute letters attrib shows for the file `path`, in alphabetical
// order: the columns before the path on its one line. Windows' attrib puts
// A, S, H and R in other columns than Wine's, and may show more letters, so
// the line is read by its letters, not by their places. The path begins
// with a drive ("C:") or a network name ("\\").
std::string AttribLetters(const std::string& path) {
  const ProcessResult run = testing::RunProcess({AttribProgram(), path});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  std::string line = run.output;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const std::string name = fs::path(path).filename().string();
  const bool endsWithName =
      line.size() > name.size() &&
      std::equal(name.rbegin(), name.rend(), line.rbegin(),
                 [](char a, char b) { return std::toupper(a) == std::toupper(b); });
  std::string letters;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i + 1] == ':' || line.compare(i, 2, "\\\\") == 0) break;
    if (line[i] != ' ') letters += line[i];
  }
  const bool onlyLetters =
      std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  EXPECT_TRUE(endsWithName && onlyLetters && line.find('\n') == std::string::npos)
      << "not attrib's line for " << path << ": " << run.output;
  std::sort(letters.begin(), letters.end());
  return letters;
}

// Gives `path` the attributes `flags` (of "hsr", in that order) with attrib.
// Hidden and system go before read-only: under Wine an ordinary user's file
// keeps them only so. Wine's attrib applies only the last "+" flag of a
// call (over the attributes the file has), and Windows' attrib changes a
// hidden or system file only where the call names those attributes: so each
// call names the flags of the calls before it too (+h, then +h +s, then
// +h +s +r).
void SetWithAttrib(const std::string& path, const std::string& flags) {
  std::vector<std::string> argv{AttribProgram()};
  for (const char flag : flags) {
    argv.push_back(std::string("+") + flag);
    std::vector<std::string> call = argv;
    call.push_back(path);
    const ProcessResult run = testing::RunProcess(call);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(run.output, "") << "attrib +" << flag << " " << path;
  }
}

// A source (and a destination already there) given attributes with attrib,
// copied by the program with its options; attrib's letters for the copy.
// Each of the source's flags shows as its letter, and a new file has the
// archive bit on Windows as under Wine.
struct AttribCase {
  const char* name;
  const char* sourceFlags;       // "hsr" order
  const char* destinationFlags;  // nullptr: no destination before the copy
  const char* options;           // nullptr: none
  const char* copyLetters;       // alphabetical
};
void PrintTo(const AttribCase& c, std::ostream* os) {
  *os << c.name;
}

class WindowsAttribTest : public WindowsJobTest,
                          public ::testing::WithParamInterface<AttribCase> {};

TEST_P(WindowsAttribTest, AttribShowsTheAttributesTheProgramGaveTheCopy) {
  if (AttribProgram().empty()) GTEST_SKIP() << "no attrib.exe in the system directory";
  const AttribCase& c = GetParam();
  const std::string source = dir_ / "source.txt", copy = dir_ / "copy.txt";
  WriteFile(source, "data");
  SetWithAttrib(source, c.sourceFlags);
  std::string sourceLetters = std::string("A").append(c.sourceFlags);
  for (char& letter : sourceLetters) letter = static_cast<char>(std::toupper(letter));
  std::sort(sourceLetters.begin(), sourceLetters.end());
  ASSERT_EQ(AttribLetters(source), sourceLetters) << "attrib did not set " << c.sourceFlags;
  if (c.destinationFlags != nullptr) {
    WriteFile(copy, "older");
    SetWithAttrib(copy, c.destinationFlags);
  }
  std::vector<std::string> args{source, copy};
  if (c.options != nullptr) args.push_back(c.options);
  const ProcessResult run = Kelvarix(args);
  EXPECT_EQ(run.exitStatus, 100);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(ReadFile(copy), "data");
  // Wine reports the archive bit on every file and cannot clear it: a copy
  // whose attributes the program cleared still shows A there. Without its
  // archive bit the check would hold the program to what Wine cannot do.
  std::string expected = c.copyLetters;
  if (testing::UnderWine() && expected.find('A') == std::string::npos) expected = "A" + expected;
  EXPECT_EQ(AttribLetters(copy), expected);
  EXPECT_EQ(AttribLetters(source), sourceLetters);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsAttribTest,
    ::testing::Values(AttribCase{"HiddenSystemReadOnly", "hsr", nullptr, nullptr, "AHRS"},
                      AttribCase{"HiddenAlone", "h", nullptr, nullptr, "AH"},
                      AttribCase{"None", "", nullptr, nullptr, "A"},
                      AttribCase{"ClearedByOptionA", "hsr", nullptr, "/A", ""},
                      AttribCase{"OverAHiddenReadOnlyCopy", "s", "hr", nullptr, "AS"},
                      AttribCase{"ClearedOverAHiddenSystemReadOnlyCopy", "hsr", "hsr", "/A", ""}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kelvarix
