// What an erase does with what a medium of the tests' own lists (a FUSE file
// system, tests/fuse_medium.h): names longer than a listing's entry holds,
// as FUSE and network file systems list them. Root runs the real program,
// as a restore does.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "tests/erase_lines_linux.h"
#include "tests/fuse_medium.h"
#include "tests/test_support_linux.h"
#include "tests/untouched_linux.h"

namespace kelvarix {
namespace {

using testing::FuseMedium;

struct LongNameCase {
  std::size_t length;  // of the name listed between sub\k.txt and sub\y.txt
  int exitStatus;
};

// An entry holds a name of 255 bytes; a longer one stops the walk where it
// is listed, as a failed search does: the lines name what went before it,
// and it and everything after it stay as they were. Only a person at a
// terminal is told why, with the name's length.
TEST(EraseMediumTest, ALongNameStopsTheWalkWhereItIsListedAndNothingAfterItIsTouched) {
  if (const std::string why = FuseMedium::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const LongNameCase cases[] = {
      {255, kResultDesktopErased},
      {256, kResultFindNextFailed},
      {400, kResultFindNextFailed},
      {1024, kResultFindNextFailed},
  };
  for (const LongNameCase& c : cases) {
    for (const bool terminal : {false, true}) {
      SCOPED_TRACE(std::to_string(c.length) + (terminal ? " bytes, at a terminal" : " bytes"));
      FuseMedium medium({.longNames = true});
      ASSERT_TRUE(medium.mounted()) << medium.why();
      const std::string desk = medium / "desk", name(c.length, 'm');
      const std::string files[] = {"a.txt",       "b.txt",     "sub/k.txt",
                                   "sub/" + name, "sub/y.txt", "z.txt"};
      testing::fs::create_directories(desk + "/sub");
      for (const std::string& file : files) testing::WriteFile(desk + "/" + file, file);
      const std::vector<testing::Untouched> after = {testing::Untouched(desk + "/sub/" + name),
                                                     testing::Untouched(desk + "/sub/y.txt"),
                                                     testing::Untouched(desk + "/z.txt")};

      const testing::ProcessResult run = testing::RunOnATerminal(
          {KELVARIX_BINARY, "ERASE_DESKTOP", desk, "0", "0"}, "YES\n", {}, terminal);
      EXPECT_EQ(run.exitStatus, c.exitStatus);
      const auto erased = [&](const std::string& entry) {
        return "Erase -------> " + desk + "\\" + entry + "\n";
      };
      const std::string before =
          kSkips + PromptFor(desk) + erased("a.txt") + erased("b.txt") + erased("sub\\k.txt");
      if (c.exitStatus == kResultDesktopErased) {
        EXPECT_EQ(run.output, before + erased("sub\\" + name) + erased("sub\\y.txt") +
                                  "RD ======> " + desk + "\\sub\n" + erased("z.txt") +
                                  "RD ======> " + desk +
                                  "\n.......................... KorFind count = 13\n"
                                  "\nKELVARIX:  Desktop has been deleted successfully.\n\n");
        EXPECT_EQ(run.errors, "");
        EXPECT_FALSE(testing::fs::exists(desk));
        continue;
      }
      EXPECT_EQ(run.output, before +
                                ".......................... KorFind count = 9\n"
                                "\a\nKELVARIX error 204: KorFindNext rc = 206.\n");
      EXPECT_EQ(testing::TreeContents(desk),
                (std::set<std::string>{"sub", "sub/" + name, "sub/y.txt", "z.txt"}));
      for (const testing::Untouched& file : after) file.Check();
      if (!terminal) {
        EXPECT_EQ(run.errors, "");
        continue;
      }
      // The line, and the empty one the cursor is left on.
      EXPECT_EQ(testing::ScreenOf(run.errors),
                "kelvarix: a name of " + std::to_string(c.length) +
                    " bytes, longer than a listing holds (255): " + desk + "\\sub\n\n");
    }
  }
}

}  // namespace
}  // namespace kelvarix
