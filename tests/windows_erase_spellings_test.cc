// The erase job on Windows over each spelling of a desktop: relative, dot
// relative, rooted on the start drive, a host path under Wine, on a network
// share; erased with 199 and printed as typed.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "tests/test_support.h"
#include "tests/windows_services_fixture.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;
using testing::WriteFile;

// ---- The erase job over each spelling of a desktop ----

// Wine's host name of a file (what "Z:" maps), or empty on Windows.
std::string HostPathOf(const std::string& path) {
  using Call = char*(CDECL*)(const wchar_t*);
  const auto call = reinterpret_cast<Call>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* host = call != nullptr ? call(Wide(path).c_str()) : nullptr;
  if (host == nullptr) return {};
  std::string text = host;
  HeapFree(GetProcessHeap(), 0, host);
  return text;
}

std::string WithSeparators(std::string path, char separator) {
  std::replace_if(
      path.begin(), path.end(), [](char c) { return c == '/' || c == '\\'; }, separator);
  return path;
}

// A directory of the test's own on a network share: under Wine below the
// share that tools/wine-tests maps (KELVARIX_SHARE_FIXTURE), on Windows the
// test's directory itself through its drive's administrative share. Empty
// where there is none.
std::string ShareDirFor(const std::string& dir) {
  if (!testing::UnderWine()) {
    const std::string share = "\\\\localhost\\" + dir.substr(0, 1) + "$" + dir.substr(2);
    return GetFileAttributesW(Wide(share).c_str()) != INVALID_FILE_ATTRIBUTES ? share : "";
  }
  const char* fixture = std::getenv("KELVARIX_SHARE_FIXTURE");
  if (fixture == nullptr) return {};
  const std::string share = fixture + std::string("\\").append(fs::path(dir).filename().string());
  std::error_code failed;
  fs::create_directory(share, failed);
  return failed ? "" : share;
}

// Where the program starts, the desktop as the user types it there, and
// where the test makes that tree.
struct Spelling {
  std::string start;
  std::string desktop;
  std::string tree;
};
struct SpellingCase {
  const char* name;
  bool onShare;  // needs a share (skipped without one)
  Spelling (*spell)(const std::string& dir, const std::string& share);
};
void PrintTo(const SpellingCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kSkips =
    "\aKELVARIX:  No boot drive was passed.  TARNHUB checking will be skipped.\n"
    "\aKELVARIX:  No Zyl version was passed.  Version checking will be skipped.\n";

// Each spelling names the same tree, which is erased with 199; every printed
// line shows the desktop as the user typed it. The first letter of "desk"
// is no drive's: the job must not take it for one.
class WindowsDesktopSpellingTest : public ::testing::TestWithParam<SpellingCase> {
 protected:
  ~WindowsDesktopSpellingTest() override {
    std::error_code ignored;
    if (!share_.empty() && testing::UnderWine()) fs::remove_all(share_, ignored);
  }
  TempDir dir_;
  std::string share_;
};

TEST_P(WindowsDesktopSpellingTest, TheDesktopIsErasedAndPrintedAsTyped) {
  if (GetParam().onShare) {
    share_ = ShareDirFor(dir_.path().string());
    if (share_.empty()) {
      GTEST_SKIP() << (testing::UnderWine() ? "under Wine the runner maps the share: "
                                              "tools/wine-tests"
                                            : "no administrative share for this user");
    }
  }
  const Spelling spelling = GetParam().spell(dir_.path().string(), share_);
  fs::create_directories(spelling.tree + "\\sub");
  WriteFile(spelling.tree + "\\a", "a");
  WriteFile(spelling.tree + "\\sub\\b", "b");
  const std::string& d = spelling.desktop;
  const ProcessResult run =
      testing::RunProcess({testing::ProgramPath(KELVARIX_BINARY), "ERASE_DESKTOP", d, "0", "0"},
                          "YES\n", spelling.start);
  EXPECT_EQ(run.exitStatus, 199);
  EXPECT_EQ(run.output, kSkips + testing::ExpectedPrompt(d) + "Erase -------> " + d +
                            "\\a\nErase -------> " + d + "\\sub\\b\nRD ======> " + d +
                            "\\sub\nRD ======> " + d +
                            "\n.......................... KorFind count = 9\n"
                            "\nKELVARIX:  Desktop has been deleted successfully.\n\n");
  EXPECT_FALSE(fs::exists(spelling.tree));
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, WindowsDesktopSpellingTest,
    ::testing::Values(
        SpellingCase{"Relative", false,
                     [](const std::string& dir, const std::string&) {
                       return Spelling{dir, "desk", dir + "\\desk"};
                     }},
        SpellingCase{"DotRelative", false,
                     [](const std::string& dir, const std::string&) {
                       return Spelling{dir, ".\\desk", dir + "\\desk"};
                     }},
        SpellingCase{"RootedOnTheStartDrive", false,
                     [](const std::string& dir, const std::string&) {
                       return Spelling{dir, dir.substr(2) + "\\desk", dir + "\\desk"};
                     }},
        // A host path, which Wine maps through Z:, from a start there; on
        // Windows a rooted path with slashes.
        SpellingCase{
            "HostPath", false,
            [](const std::string& dir, const std::string&) {
              const std::string host = HostPathOf(dir);
              if (host.empty())
                return Spelling{dir, WithSeparators(dir.substr(2), '/') + "/desk", dir + "\\desk"};
              return Spelling{"Z:" + WithSeparators(host, '\\'), host + "/desk", dir + "\\desk"};
            }},
        SpellingCase{"OnAShare", true,
                     [](const std::string& dir, const std::string& share) {
                       return Spelling{dir, share + "\\desk", share + "\\desk"};
                     }}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kelvarix
