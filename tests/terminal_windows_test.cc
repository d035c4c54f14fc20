// What a person at a console sees besides the program's own output, on
// Windows: the system's description of a failure's code, a long copy's line
// drawn in place and erased, and nothing at all where standard error is no
// console (a pipe, a file). The console itself is tested where the test can
// make one and read its screen back (Windows); Wine without a display makes
// none, and the console Wine gives a program started on a Unix terminal is
// tested from the host (tools/wine-console-check).
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_errors.h"
#include "tests/test_support.h"

namespace kelvarix {
namespace {

using testing::ProcessResult;
using testing::TempDir;

std::wstring Wide(const std::string& text) {
  std::wstring wide;
  Widen(text, &wide);
  return wide;
}

// The descriptions are the system's own, in its language, without the line end
// and the full stop that the program's line adds after them.
TEST(WindowsDescriptionTest, ACodesDescriptionIsTheSystemsOwnWithoutItsLineEnd) {
  struct Case {
    KorRc code;
    const char* wine;     // Wine 8's description
    const char* english;  // Windows' description in English
  };
  const Case cases[] = {
      {kErrorFileNotFound, "File not found", "The system cannot find the file specified"},
      {kErrorAccessDenied, "Access denied", "Access is denied"},
      {kErrorSharingViolation, "Sharing violation",
       "The process cannot access the file because it is being used by another process"},
      {kErrorDiskFull, "Disk full", "There is not enough space on the disk"},
  };
  const TempDir dir;
  const auto host = testing::MakeHost(dir.path().string());
  const bool english = PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_ENGLISH;
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string description = host->DescriptionOf(c.code);
    if (testing::UnderWine()) {
      EXPECT_EQ(description, c.wine);
    } else if (english) {
      EXPECT_EQ(description, c.english);
    }
    ASSERT_FALSE(description.empty());
    EXPECT_EQ(description.find_first_of("\r\n"), std::string::npos) << description;
    EXPECT_NE(description.back(), '.') << description;
    EXPECT_TRUE(seen.insert(description).second) << description << " is another code's too";
  }
  // A code with the customer bit set is never one of the system's.
  EXPECT_EQ(host->DescriptionOf(KorRc{0x2000FFFF}), "Error 536936447");
}

// The description of a refusal of the layer's own names the owners they concern
// as the system names their accounts ("NT AUTHORITY\SYSTEM"), else by
// their SIDs, and an owner the system did not tell as such.
TEST(WindowsDescriptionTest, ARefusalNamesItsOwnersAsTheSystemNamesTheirAccounts) {
  const wchar_t* system = L"S-1-5-18";
  const wchar_t* noAccount = L"S-1-5-21-7-7-7-1001";
  PSID sid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(system, &sid));
  wchar_t name[256], domain[256];
  DWORD nameLength = 256, domainLength = 256;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use));
  LocalFree(sid);
  std::string systemName;
  Narrow(std::wstring(domain) + L"\\" + name, &systemName);
  const Refusal led{RefusalKind::kLinkLedElsewhere,
                    kErrorAccessDenied,
                    {OwnerValue(system), OwnerValue(noAccount), PathValue(L"C:\\Users\\ann")}};
  EXPECT_EQ(DescriptionOfRefusal(led),
            "leads only to " + systemName +
                "'s files: a link of S-1-5-21-7-7-7-1001's in C:\\Users\\ann");
  const Refusal entered{
      RefusalKind::kNotEntered, kErrorAccessDenied, {OwnerValue(L""), OwnerValue(noAccount)}};
  EXPECT_EQ(DescriptionOfRefusal(entered),
            "not entered: a directory of an owner not told's in a directory of "
            "S-1-5-21-7-7-7-1001's");
}

class WindowsTerminalTest : public ::testing::Test {
 protected:
  std::vector<std::string> Program(std::vector<std::string> args) const {
    args.insert(args.begin(), testing::ProgramPath(KELVARIX_BINARY));
    return args;
  }
  // A file of `mebibytes` MiB of data.
  std::string MakeSource(int mebibytes) const {
    const std::string path = dir_ / "src";
    const std::string piece = testing::PatternBytes(1 << 20);
    std::string data;
    for (int i = 0; i < mebibytes; ++i) data += piece;
    testing::WriteFile(path, data);
    return path;
  }
  // Once `path` holds data (the copy, and the clock that its line waits
  // for, have started), holds the program's thread suspended for longer
  // than that second; then calls `meanwhile`, if any, while it runs on.
  static std::function<void(void*)> HoldOnce(const std::string& path,
                                             const std::function<void()>& meanwhile = {}) {
    return [path, meanwhile](void* thread) {
      const std::wstring name = Wide(path);
      WIN32_FILE_ATTRIBUTE_DATA data{};
      for (int i = 0; i < 10000; ++i) {
        if (GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) &&
            (data.nFileSizeLow != 0 || data.nFileSizeHigh != 0)) {
          break;
        }
        Sleep(1);
      }
      SuspendThread(static_cast<HANDLE>(thread));
      Sleep(1200);
      ResumeThread(static_cast<HANDLE>(thread));
      if (meanwhile) meanwhile();
    };
  }

  TempDir dir_;
};

// Standard error a pipe or a file: not one byte, whatever the job; standard
// output and the exit code as ever.
TEST_F(WindowsTerminalTest, NothingIsWrittenWhereStandardErrorIsNoConsole) {
  const std::string source = MakeSource(512);
  const std::string copy = dir_ / "copy";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool held;
    int exitCode;
  };
  const Case cases[] = {
      {"a missing source", {dir_ / "missing.ini", copy}, false, kResultSourceOpenFailed},
      {"a long copy", {source, copy, "/V"}, true, kResultCopied},
  };
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileW(Wide(copy).c_str());
    const ProcessResult piped =
        testing::RunWithStandardError(Program(c.args), nullptr, c.held ? HoldOnce(copy) : nullptr);
    EXPECT_EQ(piped.exitStatus, c.exitCode);
    EXPECT_EQ(piped.errors, "");

    DeleteFileW(Wide(copy).c_str());
    const std::string errorsFile = dir_ / "errors.txt";
    const HANDLE file = CreateFileW(Wide(errorsFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    &inherit, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const ProcessResult filed =
        testing::RunWithStandardError(Program(c.args), file, c.held ? HoldOnce(copy) : nullptr);
    CloseHandle(file);
    EXPECT_EQ(filed.exitStatus, c.exitCode);
    EXPECT_EQ(testing::ReadFile(errorsFile), "");
    EXPECT_EQ(filed.output, piped.output);
  }
}

// A console of the test's own, whose screen buffers the program writes its
// standard error to and the test reads back.
class TestConsole {
 public:
  TestConsole() {
    FreeConsole();
    made_ = AllocConsole() != 0;
  }
  ~TestConsole() {
    for (const HANDLE buffer : buffers_) CloseHandle(buffer);
    if (made_) FreeConsole();
  }
  TestConsole(const TestConsole&) = delete;
  TestConsole& operator=(const TestConsole&) = delete;

  // A new screen buffer, wide enough that no line of the test wraps, that a
  // child inherits; null where the console answers nothing.
  HANDLE NewBuffer() {
    if (!made_) return nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE buffer =
        CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (buffer == INVALID_HANDLE_VALUE) return nullptr;
    if (!SetConsoleScreenBufferSize(buffer, COORD{400, 50})) {
      CloseHandle(buffer);
      return nullptr;
    }
    buffers_.push_back(buffer);
    return buffer;
  }
  // The rows of `buffer` up to its cursor, trailing blanks and empty rows
  // at the end left out: what a person sees.
  static std::vector<std::wstring> Rows(HANDLE buffer) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(buffer, &info);
    std::vector<std::wstring> rows;
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
      std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
      DWORD got = 0;
      ReadConsoleOutputCharacterW(buffer, row.data(), static_cast<DWORD>(row.size()), COORD{0, y},
                                  &got);
      row.resize(got);
      row.erase(row.find_last_not_of(L' ') + 1);
      rows.push_back(row);
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
  }

 private:
  bool made_ = false;
  std::vector<HANDLE> buffers_;
};

TEST_F(WindowsTerminalTest, OnAConsoleAFailureIsSaidInWordsAndALongCopyLeavesTheScreenAsItWas) {
  TestConsole console;
  const HANDLE failureScreen = console.NewBuffer();
  if (failureScreen == nullptr) {
    GTEST_SKIP() << "no console to read back: Wine without a display makes a console whose "
                    "every call fails with 6";
  }
  // A name beyond the console's code page: the description and the path arrive
  // as the system's characters, not as the bytes of their UTF-8.
  const std::string missing = dir_ / "Z\xC3\xBCrich.ini";
  const ProcessResult failed =
      testing::RunWithStandardError(Program({missing, dir_ / "out.ini"}), failureScreen);
  EXPECT_EQ(failed.exitStatus, kResultSourceOpenFailed);
  const auto host = testing::MakeHost(dir_.path().string());
  EXPECT_EQ(TestConsole::Rows(failureScreen),
            std::vector<std::wstring>{
                Wide("kelvarix: " + host->DescriptionOf(kErrorOpenFailed) + ": " + missing)});

  const HANDLE copyScreen = console.NewBuffer();
  ASSERT_NE(copyScreen, nullptr);
  const std::string source = MakeSource(512);
  const std::string copy = dir_ / "copy";
  bool drawn = false;
  const ProcessResult copied = testing::RunWithStandardError(
      Program({source, copy, "/V"}), copyScreen, HoldOnce(copy, [&] {
        const ULONGLONG until = GetTickCount64() + 5000;
        while (!drawn && GetTickCount64() < until) {
          const std::vector<std::wstring> rows = TestConsole::Rows(copyScreen);
          drawn = rows.size() == 1 && rows[0].rfind(L"kelvarix: ", 0) == 0;
        }
      }));
  EXPECT_EQ(copied.exitStatus, kResultCopied);
  EXPECT_TRUE(drawn) << "no progress line seen";
  EXPECT_EQ(TestConsole::Rows(copyScreen), std::vector<std::wstring>{});
}

}  // namespace
}  // namespace kelvarix
