// The tree removal on every platform: search-call counts and limits with
// real files, failures injected at every step, interruptions.
#include <set>

#include "core/result_codes.h"
#include "tests/remove_tree_fixture.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TreeContents;
using testing::WriteFile;

// The listing returns "." and ".." before it reports its end, so a directory of n files costs n +
// 3 calls: 3 here, 20001 for 19998 files.
TEST_F(RemoveTreeTest, AnEmptyDirectoryCostsThreeSearchCalls) {
  fs::create_directory(Tree());
  EXPECT_EQ(Remove(Tree()), 0);
  EXPECT_EQ(console_.output(), "RD ======> " + Tree() + "\n");
  EXPECT_EQ(ctx_.FindCallCount, 3);
}

TEST_F(RemoveTreeTest, AMissingPathPrintsTheScanFailureAndGives201With3) {
  EXPECT_EQ(Remove(Tree("missing")), kResultScanFailed);
  EXPECT_EQ(console_.output(), "\nKELVARIX:  Unable to scan \"" + Tree("missing") +
                                   "\\*.*\".  Does this directory exist?\n");
  EXPECT_EQ(ctx_.LastSystemRc, 3);
  EXPECT_EQ(ctx_.FindCallCount, 1);
}

// ---- The search-call limit with real files ----
// (The limit's logic is tested on a tree in memory, where twenty thousand
// entries cost no time: remove_tree_memory_test.cc. This is its control on
// a disk.)

class RemoveTreeLimitTest : public RemoveTreeTest {
 protected:
  // With n = 0 this makes just an empty directory; the parent must exist, since create_directory
  // makes one level.
  void MakeManyFiles(const std::string& directory, int n) {
    fs::create_directory(directory);
    for (int i = 0; i < n; ++i) {
      const std::string name = std::string("f").append(std::to_string(100000 + i));
      WriteFile(directory + "/" + name, "");
    }
  }
};

// After "." and "..", call 20001 returns the last of the 19999 files. That file is deleted, then
// the count stops the walk before the call that would report the end, and without that end the
// directory stays.
TEST_F(RemoveTreeLimitTest, OneFileMoreDeletesEveryFileButKeepsTheDirectory) {
  MakeManyFiles(Tree(), 19999);
  EXPECT_EQ(Remove(Tree()), kResultTooManyFinds);
  EXPECT_EQ(ctx_.FindCallCount, 20001);
  EXPECT_TRUE(fs::exists(Tree()));
  EXPECT_TRUE(fs::is_empty(Tree()));
  EXPECT_EQ(console_.output().find("RD ======>"), std::string::npos);
}

TEST_F(RemoveTreeTest, ASubdirectoryFailurePastTheLimitBecomes207AtItsParent) {
  const std::string t = Tree();
  MakeFiles(t + "/sub", {"f"});
  WriteFile(t + "/z", "");
  ctx_.FindCallCount = 19995;
  // Find-next 3 is the subdirectory's first, call 20000 in all; its fourth
  // passes the limit and fails.
  services_.FailCall(Service::kFindNext, 4, KorRc{31});
  EXPECT_EQ(Remove(t), kResultTooManyFinds);
  EXPECT_EQ(ctx_.LastSystemRc, 31);
  EXPECT_EQ(TreeContents(t), (std::set<std::string>{"sub", "sub/f", "z"}));
}

// ---- Failures that Linux cannot produce on demand ----

struct InjectedFailure {
  const char* name;
  Service service;
  // Counted from 1 for this service alone, across all directories: delete 4 is d, after a, b and
  // c.
  std::uint32_t call;
  std::int32_t result;
  std::set<std::string> remaining;
  std::string lastLine;  // the last line printed; T stands for the tree's path
};
void PrintTo(const InjectedFailure& c, std::ostream* os) {
  *os << c.name;
}

class RemoveTreeFailureTest : public RemoveTreeTest,
                              public ::testing::WithParamInterface<InjectedFailure> {};

// tree: a, s1/{b, s2/{c, d}}, z.
TEST_P(RemoveTreeFailureTest, StopsAtTheFirstFailureAndLeavesTheRestInPlace) {
  const std::string t = Tree();
  MakeFiles(t, {"a", "z"});
  MakeFiles(t + "/s1", {"b"});
  MakeFiles(t + "/s1/s2", {"c", "d"});
  constexpr KorRc kInjected = KorRc{65};
  services_.FailCall(GetParam().service, GetParam().call, kInjected);

  EXPECT_EQ(Remove(t), GetParam().result);
  EXPECT_EQ(static_cast<KorRc>(ctx_.LastSystemRc), kInjected);
  EXPECT_EQ(TreeContents(t), GetParam().remaining);
  EXPECT_EQ(services_.HeldSearches(), 0u);
  const std::string& out = console_.output();
  std::string lastLine = GetParam().lastLine;
  lastLine.replace(lastLine.find('T'), 1, t);
  EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), lastLine + "\n");
  // No directory on the path to the failure printed its line.
  EXPECT_EQ(out.find("RD ======> " + t + "\n"), std::string::npos);
}

// Find-next 7 is the first one in s2: three went to the top and three to s1, so c and d are
// untouched. The last two rows fix the order of the final steps: the search is closed before the
// RD line is printed, and that line is printed before the directory is deleted.
INSTANTIATE_TEST_SUITE_P(
    Codes, RemoveTreeFailureTest,
    ::testing::Values(
        InjectedFailure{"DeleteTwoLevelsDown",
                        Service::kDelete,
                        4,
                        kResultDeleteFailed,
                        {"s1", "s1/s2", "s1/s2/d", "z"},
                        "Erase -------> T\\s1\\s2\\d"},
        InjectedFailure{
            "FirstSearchOfASubdirectory",
            Service::kFindFirst,
            3,
            kResultScanFailed,
            {"s1", "s1/s2", "s1/s2/c", "s1/s2/d", "z"},
            "KELVARIX:  Unable to scan \"T\\s1\\s2\\*.*\".  Does this directory exist?"},
        InjectedFailure{"FindNext",
                        Service::kFindNext,
                        7,
                        kResultFindNextFailed,
                        {"s1", "s1/s2", "s1/s2/c", "s1/s2/d", "z"},
                        "Erase -------> T\\s1\\b"},
        InjectedFailure{"FindClose",
                        Service::kFindClose,
                        1,
                        kResultFindCloseFailed,
                        {"s1", "s1/s2", "z"},
                        "Erase -------> T\\s1\\s2\\d"},
        InjectedFailure{"DeleteDir",
                        Service::kDeleteDir,
                        1,
                        kResultDeleteDirFailed,
                        {"s1", "s1/s2", "z"},
                        "RD ======> T\\s1\\s2"}),
    [](const auto& i) { return std::string(i.param.name); });

// An interruption lets the entry in hand finish and stops the walk there:
// the printed lines name exactly what is gone.
TEST_F(RemoveTreeTest, AnInterruptionStopsTheWalkAfterTheEntryInHand) {
  const std::string t = Tree();
  MakeFiles(t, {"a", "z"});
  MakeFiles(t + "/s", {"b", "c"});
  testing::TestInterrupts interrupts;
  // A context of its own is needed to pass in these interrupts, so RemoveTree is called directly;
  // Remove works with ctx_.
  Context ctx(services_, console_, interrupts);
  // Delete 2 is s\b's: it is still deleted.
  services_.BeforeCall(Service::kDelete, 2, [&] { interrupts.noted = true; });
  EXPECT_EQ(RemoveTree(ctx, t), kResultInterrupted);
  EXPECT_EQ(console_.output(), "Erase -------> " + t + "\\a\nErase -------> " + t + "\\s\\b\n");
  EXPECT_EQ(TreeContents(t), (std::set<std::string>{"s", "s/c", "z"}));
  EXPECT_EQ(services_.HeldSearches(), 0u);
}

}  // namespace
}  // namespace kelvarix
