#include "erase/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/result_codes.h"
#include "platform/console.h"
#include "platform/fault_services.h"
#include "platform/linux/linux_services.h"
#include "tests/test_support.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::SetDosAttrib;
using testing::TempDir;
using testing::TreeContents;
using testing::WriteFile;

// The walk over real directories, with the fault layer in between. The
// layer's drive root is the test's "drive" directory, its start directory
// the test directory.
class RemoveTreeTest : public ::testing::Test {
 protected:
  RemoveTreeTest()
      : drive_((fs::create_directory(dir_.path() / "drive"), dir_ / "drive")),
        host_(drive_, dir_.path()),
        services_(host_),
        ctx_(services_, console_) {}

  std::int32_t Remove(const std::string& path) { return RemoveTree(ctx_, path); }
  std::string Tree(const std::string& name = "tree") const { return dir_ / name; }
  void MakeFiles(const std::string& directory, std::initializer_list<const char*> names) {
    fs::create_directories(directory);
    for (const char* name : names) WriteFile(directory + "/" + name, name);
  }

  TempDir dir_;
  std::string drive_;
  LinuxServices host_;
  FaultServices services_;
  StringConsole console_;
  Context ctx_;
};

TEST_F(RemoveTreeTest, RemovesAMixedTreeDepthFirstInListingOrder) {
  const std::string t = Tree();
  MakeFiles(t, {".hidden", "B", "a"});
  SetDosAttrib(t + "/B", "0x2");
  chmod((t + "/a").c_str(), 0444);
  MakeFiles(t + "/sub", {"x"});
  MakeFiles(t + "/sub/deep", {"y"});
  // Only root may delete inside a read-only directory: the walk makes it
  // writable when it removes it, after its entries.
  if (testing::IsRoot()) chmod((t + "/sub/deep").c_str(), 0555);
  fs::create_directory(t + "/zdir");
  SetDosAttrib(t + "/zdir", "0x6");

  EXPECT_EQ(Remove(t), 0);
  EXPECT_EQ(console_.output(), "Erase -------> " + t +
                                   "\\.hidden\n"
                                   "Erase -------> " +
                                   t +
                                   "\\B\n"
                                   "Erase -------> " +
                                   t +
                                   "\\a\n"
                                   "Erase -------> " +
                                   t +
                                   "\\sub\\deep\\y\n"
                                   "RD ======> " +
                                   t +
                                   "\\sub\\deep\n"
                                   "Erase -------> " +
                                   t +
                                   "\\sub\\x\n"
                                   "RD ======> " +
                                   t +
                                   "\\sub\n"
                                   "RD ======> " +
                                   t +
                                   "\\zdir\n"
                                   "RD ======> " +
                                   t + "\n");
  EXPECT_FALSE(fs::exists(t));
  // n + 3 search calls per directory: 5 + 3, 2 + 3, 1 + 3 and 0 + 3.
  EXPECT_EQ(ctx_.FindCallCount, 20);
  EXPECT_EQ(ctx_.LastSystemRc, 0);
  EXPECT_EQ(services_.HeldSearches(), 0u);
}

TEST_F(RemoveTreeTest, AReadOnlyDirectoryIsMadeWritableOnlyWhenItIsRemoved) {
  if (!testing::IsRoot()) {
    GTEST_SKIP() << "needs root: an ordinary user cannot delete the entries of a read-only "
                    "directory, which the walk makes writable only when it removes it";
  }
  const std::string t = Tree();
  MakeFiles(t + "/ro", {"f"});
  chmod((t + "/ro").c_str(), 0555);
  MakeFiles(t + "/rw", {"g"});
  chmod((t + "/rw/g").c_str(), 0444);
  EXPECT_EQ(Remove(t), 0);
  EXPECT_FALSE(fs::exists(t));
  // One attribute change for the read-only file, one for the read-only
  // directory, none for the others.
  EXPECT_EQ(services_.Calls(Service::kSetPathInfo), 2u);
}

TEST_F(RemoveTreeTest, AnEmptyDirectoryCostsThreeSearchCalls) {
  fs::create_directory(Tree());
  EXPECT_EQ(Remove(Tree()), 0);
  EXPECT_EQ(console_.output(), "RD ======> " + Tree() + "\n");
  EXPECT_EQ(ctx_.FindCallCount, 3);
}

TEST_F(RemoveTreeTest, DrivePathsAndRelativePathsAreRemovedWhereTheyPoint) {
  MakeFiles(drive_ + "/DESKTOP", {"f"});
  MakeFiles(dir_ / "rel", {"g"});
  EXPECT_EQ(Remove("C:\\DESKTOP"), 0);
  EXPECT_EQ(Remove("rel"), 0);
  EXPECT_EQ(console_.output(),
            "Erase -------> C:\\DESKTOP\\f\nRD ======> C:\\DESKTOP\n"
            "Erase -------> rel\\g\nRD ======> rel\n");
  EXPECT_EQ(TreeContents(dir_.path()), std::set<std::string>{"drive"});
}

TEST_F(RemoveTreeTest, AMissingPathPrintsTheScanFailureAndGives201With3) {
  EXPECT_EQ(Remove(Tree("missing")), kResultScanFailed);
  EXPECT_EQ(console_.output(), "\nKELVARIX:  Unable to scan \"" + Tree("missing") +
                                   "\\*.*\".  Does this directory exist?\n");
  EXPECT_EQ(ctx_.LastSystemRc, 3);
  EXPECT_EQ(ctx_.FindCallCount, 1);
}

TEST_F(RemoveTreeTest, ADriveRootListsNoDotEntryAndIsNeverEmptied) {
  MakeFiles(drive_, {"keep"});
  MakeFiles(drive_ + "/DESKTOP", {"keep2"});
  for (const std::string& root : std::vector<std::string>{"C:\\", "C:", "/:\\", drive_}) {
    EXPECT_EQ(Remove(root), kResultFirstEntryNotDot) << root;
  }
  EXPECT_EQ(console_.output(), "");
  EXPECT_EQ(TreeContents(drive_), (std::set<std::string>{"DESKTOP", "DESKTOP/keep2", "keep"}));
  EXPECT_EQ(services_.HeldSearches(), 0u);
}

TEST_F(RemoveTreeTest, ADriveRootMountedInsideTheTreeStopsTheRemovalThere) {
  if (!testing::IsRoot()) GTEST_SKIP() << "bind mounts need root";
  const std::string t = Tree();
  MakeFiles(t, {"a", "z"});
  fs::create_directory(t + "/m");
  MakeFiles(drive_, {"keep"});
  ASSERT_EQ(mount(drive_.c_str(), (t + "/m").c_str(), nullptr, MS_BIND, nullptr), 0);
  const std::int32_t result = Remove(t);
  umount2((t + "/m").c_str(), MNT_DETACH);
  EXPECT_EQ(result, kResultFirstEntryNotDot);
  EXPECT_EQ(console_.output(), "Erase -------> " + t + "\\a\n");
  EXPECT_EQ(TreeContents(t), (std::set<std::string>{"m", "z"}));
  EXPECT_EQ(TreeContents(drive_), std::set<std::string>{"keep"});
}

TEST_F(RemoveTreeTest, ListingsStartWithDotEntriesThenNamesInByteOrder) {
  // On ext4 a small directory lists "." and ".." at hashed positions: the
  // layer must put them first itself.
  const std::string t = Tree();
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) names.push_back(std::to_string(i * 7919 % 1000) + "_n");
  names.push_back("\xe9l\xe9");
  names.push_back("Zz");
  names.push_back("a\\b");
  fs::create_directory(t);
  for (const std::string& n : names) WriteFile(t + "/" + n, "");
  fs::create_directory(t + "/dir");
  names.push_back("dir");
  std::sort(names.begin(), names.end());
  names.insert(names.begin(), {".", ".."});

  SearchHandle search = kNewSearchHandle;
  FindEntry entry;
  std::uint32_t count = 1;
  std::vector<std::string> listed;
  ASSERT_EQ(host_.KorFindFirst(t + "\\*.*", &search, kFindEverything, &entry, kFindBufferLength,
                               &count, kInfoLevelStandard),
            kNoError);
  do {
    listed.push_back(entry.name);
    if (listed.size() <= 2 || listed.back() == "dir") {
      EXPECT_EQ(entry.attributes & kAttrDirectory, kAttrDirectory) << listed.back();
    }
  } while (host_.KorFindNext(search, &entry, kFindBufferLength, &count) == kNoError);
  EXPECT_EQ(host_.KorFindClose(search), kNoError);
  EXPECT_EQ(listed, names);
}

TEST_F(RemoveTreeTest, ALinkInTheTreeIsRemovedAsALinkAndWhatItPointsToStays) {
  const std::string t = Tree();
  MakeFiles(dir_ / "outside", {"precious"});
  MakeFiles(t, {"f"});
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (t + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "outside/precious").c_str(), (t + "/filelink").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (t + "/dangling").c_str()), 0);

  EXPECT_EQ(Remove(t), 0);
  EXPECT_EQ(console_.output(), "Erase -------> " + t + "\\dangling\nErase -------> " + t +
                                   "\\dirlink\nErase -------> " + t + "\\f\nErase -------> " + t +
                                   "\\filelink\nRD ======> " + t + "\n");
  EXPECT_FALSE(fs::exists(t));
  EXPECT_EQ(TreeContents(dir_ / "outside"), std::set<std::string>{"precious"});
}

TEST_F(RemoveTreeTest, ANameHoldingABackslashIsOneNameNeverAPath) {
  const std::string t = Tree();
  MakeFiles(t, {"..\\keep", "x\\..\\..\\keep"});
  WriteFile(dir_ / "keep", "beside the tree");
  EXPECT_EQ(Remove(t), 0);
  EXPECT_FALSE(fs::exists(t));
  EXPECT_EQ(testing::ReadFile(dir_ / "keep"), "beside the tree");
}

// A subdirectory swapped for a link to a directory outside the tree, at the
// worst moments: no deletion may reach outside.
TEST_F(RemoveTreeTest, ASubdirectorySwappedForALinkBeforeItsListingDeletesNothingOutside) {
  const std::string t = Tree();
  MakeFiles(t + "/sub", {"f1", "f2"});
  MakeFiles(dir_ / "outside", {"f1", "f2"});
  // Search 2 is the subdirectory's.
  services_.BeforeCall(Service::kFindFirst, 2, [&] {
    fs::rename(t + "/sub", dir_ / "moved");
    fs::create_directory_symlink(dir_ / "outside", t + "/sub");
  });
  EXPECT_EQ(Remove(t), kResultScanFailed);
  EXPECT_EQ(ctx_.LastSystemRc, 3);
  EXPECT_EQ(TreeContents(dir_ / "outside"), (std::set<std::string>{"f1", "f2"}));
  EXPECT_EQ(services_.HeldSearches(), 0u);
}

TEST_F(RemoveTreeTest, ASubdirectorySwappedForALinkDuringItsListingDeletesNothingOutside) {
  const std::string t = Tree();
  MakeFiles(t + "/sub", {"f1", "f2"});
  MakeFiles(dir_ / "outside", {"f1", "f2"});
  // Find-next 4 fetches the subdirectory's first file: its search is open.
  services_.BeforeCall(Service::kFindNext, 4, [&] {
    fs::rename(t + "/sub", dir_ / "moved");
    fs::create_directory_symlink(dir_ / "outside", t + "/sub");
  });
  EXPECT_EQ(Remove(t), kResultDeleteDirFailed);
  EXPECT_EQ(ctx_.LastSystemRc, 3);
  EXPECT_EQ(TreeContents(dir_ / "outside"), (std::set<std::string>{"f1", "f2"}));
  // What was listed is what was deleted: the moved directory, emptied.
  EXPECT_EQ(TreeContents(dir_ / "moved"), std::set<std::string>{});
}

TEST_F(RemoveTreeTest, TreesDeeperThanThePathLimitAreRemovedWithinTheSearchLimit) {
  // Each directory of a chain costs four search calls, the last one three:
  // 5000 directories make 19999 calls, just within the limit, and a path of
  // about 10,000 characters.
  if (!testing::DescriptorsAvailable(5000)) {
    GTEST_SKIP() << "a walk 5,000 levels deep holds 5,000 descriptors: above the hard limit here";
  }
  const std::string t = Tree();
  fs::create_directory(t);
  testing::MakeChain(t, 4999);
  EXPECT_EQ(Remove(t), 0);
  EXPECT_EQ(ctx_.FindCallCount, 4 * 5000 - 1);
  EXPECT_FALSE(fs::exists(t));
  EXPECT_EQ(console_.output().substr(console_.output().size() - t.size() - 13),
            "\nRD ======> " + t + "\n");
}

TEST_F(RemoveTreeTest, AChainDeeperThanTheSearchLimitStopsWith207) {
  if (!testing::DescriptorsAvailable(5201)) {
    GTEST_SKIP() << "a walk 5,201 levels deep holds 5,201 descriptors: above the hard limit here";
  }
  const std::string t = Tree();
  fs::create_directory(t);
  testing::MakeChain(t, 5200);
  // Going down costs 3 calls a level (15603 for 5201 directories); coming
  // back, each level's end of listing costs one more. Call 20001 ends the
  // listing of directory 802 (counted from 0 at the top): it is still
  // removed, and its parent stops with 207.
  EXPECT_EQ(Remove(t), kResultTooManyFinds);
  EXPECT_EQ(ctx_.FindCallCount, 20001);
  std::size_t removed = 0;
  for (std::size_t at = 0; (at = console_.output().find("RD ======> ", at)) != std::string::npos;
       ++at) {
    ++removed;
  }
  EXPECT_EQ(removed, 5200u - 802u + 1u);
  int remaining = 0;
  for (int fd = open(t.c_str(), O_RDONLY | O_DIRECTORY); fd >= 0; ++remaining) {
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  EXPECT_EQ(remaining, 802);  // the top and 801 below it
  EXPECT_EQ(services_.HeldSearches(), 0u);
  EXPECT_EQ(host_.OpenSearchCount(), 0u);
}

// Long names deep down: every line names the whole path, built from one
// shared text in the walk and in the layer's table of searches.
TEST_F(RemoveTreeTest, AChainOfLongNamesPrintsEveryWholePath) {
  const std::string t = Tree();
  const std::string name(200, 'n');
  fs::create_directory(t);
  testing::MakeChain(t, 100, name);
  WriteFile(t + "/" + name + "/" + name + "/f", "f");
  EXPECT_EQ(Remove(t), 0);
  std::string expected = "Erase -------> " + t + "\\" + name + "\\" + name + "\\f\n";
  for (int depth = 100; depth >= 0; --depth) {
    std::string path = t;
    for (int i = 0; i < depth; ++i) path += "\\" + name;
    expected += "RD ======> " + path + "\n";
  }
  EXPECT_EQ(console_.output(), expected);
  EXPECT_FALSE(fs::exists(t));
}

// Paths keep resolving inside an open search, also when the search it was
// started in has been closed first.
TEST_F(RemoveTreeTest, ASearchStaysTheAnchorOfItsPathsWhenTheOuterSearchClosesFirst) {
  const std::string t = Tree();
  MakeFiles(t + "/sub", {"f"});
  SearchHandle outer = kNewSearchHandle, inner = kNewSearchHandle;
  FindEntry entry;
  std::uint32_t count = 1;
  ASSERT_EQ(host_.KorFindFirst(t + "\\*.*", &outer, kFindEverything, &entry, kFindBufferLength,
                               &count, kInfoLevelStandard),
            kNoError);
  ASSERT_EQ(host_.KorFindFirst(t + "\\sub\\*.*", &inner, kFindEverything, &entry, kFindBufferLength,
                               &count, kInfoLevelStandard),
            kNoError);
  EXPECT_EQ(host_.KorFindClose(outer), kNoError);
  // Moved away: only the open search still knows where "sub" is.
  fs::rename(t, dir_ / "moved");
  EXPECT_EQ(host_.KorDelete(t + "\\sub\\f"), kNoError);
  EXPECT_EQ(host_.KorFindClose(inner), kNoError);
  EXPECT_EQ(TreeContents(dir_ / "moved"), std::set<std::string>{"sub"});
}

// ---- The search-call limit with real files ----

class RemoveTreeLimitTest : public RemoveTreeTest {
 protected:
  void MakeManyFiles(const std::string& directory, int n) {
    fs::create_directory(directory);
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < n; ++i) {
      const std::string name = std::string("f").append(std::to_string(100000 + i));
      close(openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0644));
    }
    close(fd);
  }
};

TEST_F(RemoveTreeLimitTest, NineteenThousandNineHundredNinetyEightFilesFitTheLimit) {
  MakeManyFiles(Tree(), 19998);
  EXPECT_EQ(Remove(Tree()), 0);
  EXPECT_EQ(ctx_.FindCallCount, 20001);
  EXPECT_FALSE(fs::exists(Tree()));
}

TEST_F(RemoveTreeLimitTest, OneFileMoreDeletesEveryFileButKeepsTheDirectory) {
  MakeManyFiles(Tree(), 19999);
  EXPECT_EQ(Remove(Tree()), kResultTooManyFinds);
  EXPECT_EQ(ctx_.FindCallCount, 20001);
  EXPECT_TRUE(fs::exists(Tree()));
  EXPECT_TRUE(fs::is_empty(Tree()));
  EXPECT_EQ(console_.output().find("RD ======>"), std::string::npos);
}

TEST_F(RemoveTreeLimitTest, ASubdirectoryWhoseListingEndsPastTheLimitIsRemovedThenTheParentStops) {
  const std::string t = Tree();
  MakeManyFiles(t + "", 0);
  MakeManyFiles(t + "/a", 19995);  // calls: 3 for the top, then 19999 for a
  WriteFile(t + "/b", "");
  EXPECT_EQ(Remove(t), kResultTooManyFinds);
  EXPECT_EQ(ctx_.FindCallCount, 20001);
  EXPECT_EQ(TreeContents(t), std::set<std::string>{"b"});
}

TEST_F(RemoveTreeTest, ASubdirectoryFailurePastTheLimitBecomes207AtItsParent) {
  const std::string t = Tree();
  MakeFiles(t + "/sub", {"f"});
  WriteFile(t + "/z", "");
  ctx_.FindCallCount = 19995;
  // Find-next 3 is the subdirectory's first, call 20000 in all; its fourth
  // passes the limit and fails.
  services_.FailCall(Service::kFindNext, 4, 31);
  EXPECT_EQ(Remove(t), kResultTooManyFinds);
  EXPECT_EQ(ctx_.LastSystemRc, 31);
  EXPECT_EQ(TreeContents(t), (std::set<std::string>{"sub", "sub/f", "z"}));
}

// ---- Failures that Linux cannot produce on demand ----

struct InjectedFailure {
  const char* name;
  Service service;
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
  constexpr KorRc kInjected = 65;
  services_.FailCall(GetParam().service, GetParam().call, kInjected);

  EXPECT_EQ(Remove(t), GetParam().result);
  EXPECT_EQ(ctx_.LastSystemRc, kInjected);
  EXPECT_EQ(TreeContents(t), GetParam().remaining);
  EXPECT_EQ(services_.HeldSearches(), 0u);
  const std::string& out = console_.output();
  std::string lastLine = GetParam().lastLine;
  lastLine.replace(lastLine.find('T'), 1, t);
  EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), lastLine + "\n");
  // No directory on the path to the failure printed its line.
  EXPECT_EQ(out.find("RD ======> " + t + "\n"), std::string::npos);
}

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

}  // namespace
}  // namespace kelvarix

namespace kelvarix {
namespace {

// Tab completion adds a separator to a link's name, which makes the kernel
// follow the link: however the tree is spelled, it must not be.
// An interruption lets the entry in hand finish and stops the walk there:
// the printed lines name exactly what is gone.
TEST_F(RemoveTreeTest, AnInterruptionStopsTheWalkAfterTheEntryInHand) {
  const std::string t = Tree();
  MakeFiles(t, {"a", "z"});
  MakeFiles(t + "/s", {"b", "c"});
  testing::TestInterrupts interrupts;
  Context ctx(services_, console_, interrupts);
  // Delete 2 is s\b's: it is still deleted.
  services_.BeforeCall(Service::kDelete, 2, [&] { interrupts.noted = true; });
  EXPECT_EQ(RemoveTree(ctx, t), kResultInterrupted);
  EXPECT_EQ(console_.output(), "Erase -------> " + t + "\\a\nErase -------> " + t + "\\s\\b\n");
  EXPECT_EQ(TreeContents(t), (std::set<std::string>{"s", "s/c", "z"}));
  EXPECT_EQ(services_.HeldSearches(), 0u);
}

TEST_F(RemoveTreeTest, ATreeThatIsALinkIsNotFollowedHoweverItIsSpelled) {
  MakeFiles(dir_ / "target", {"precious"});
  ASSERT_EQ(symlink((dir_ / "target").c_str(), (drive_ + "/desklink").c_str()), 0);
  const std::string host = drive_ + "/desklink";
  const std::string spellings[] = {
      host,           host + "/",        host + "\\",       host + "//",
      host + "\\\\",  host + "/.",       host + "/./",      host + "\\.\\",
      host + "/./.",  host + "//.//",    "C:\\desklink",    "C:\\desklink\\",
      "C:/desklink/", "c:\\desklink\\.", "drive/desklink/", "drive\\desklink\\.\\"};
  for (const std::string& spelling : spellings) {
    EXPECT_EQ(Remove(spelling), kResultScanFailed) << spelling;
    EXPECT_EQ(ctx_.LastSystemRc, 3) << spelling;
    EXPECT_EQ(services_.HeldSearches(), 0u) << spelling;
  }
  EXPECT_EQ(TreeContents(dir_ / "target"), std::set<std::string>{"precious"});
  EXPECT_TRUE(fs::is_symlink(drive_ + "/desklink"));
}

// A mount point inside the tree is where another file system (or another
// part of this one) begins: nothing inside it is touched, as with a drive
// root.
TEST_F(RemoveTreeTest, AMountInsideTheTreeStopsTheRemovalAndNothingInsideIsTouched) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting needs root";
  struct Kind {
    const char* name;
    bool bind;
  };
  for (const Kind kind : {Kind{"bind mount of a directory", true}, Kind{"tmpfs", false}}) {
    SCOPED_TRACE(kind.name);
    if (kind.bind && !testing::KernelMarksMountRoots()) {
      std::cout << "[ skipped ] a bind mount within one file system: this kernel (before 5.8) "
                   "does not mark mount roots\n";
      continue;
    }
    console_ = StringConsole();
    const std::string t = Tree(kind.bind ? "bindtree" : "tmpfstree");
    MakeFiles(t, {"a", "z"});
    MakeFiles(t + "/sub", {"b"});
    fs::create_directory(t + "/sub/m");
    const std::string outside = dir_ / (std::string("outside-") + (kind.bind ? "bind" : "tmpfs"));
    MakeFiles(outside, {"keep"});
    const int mounted =
        kind.bind ? mount(outside.c_str(), (t + "/sub/m").c_str(), nullptr, MS_BIND, nullptr)
                  : mount("tmpfs", (t + "/sub/m").c_str(), "tmpfs", 0, "size=64k");
    ASSERT_EQ(mounted, 0);
    if (!kind.bind) WriteFile(t + "/sub/m/keep", "keep");

    const std::int32_t result = Remove(t);
    const std::set<std::string> left = TreeContents(t);
    umount2((t + "/sub/m").c_str(), MNT_DETACH);
    EXPECT_EQ(result, kResultFirstEntryNotDot);
    EXPECT_EQ(console_.output(), "Erase -------> " + t + "\\a\nErase -------> " + t + "\\sub\\b\n");
    EXPECT_EQ(left, (std::set<std::string>{"sub", "sub/m", "sub/m/keep", "z"}));
    EXPECT_EQ(TreeContents(outside), std::set<std::string>{"keep"});
    EXPECT_EQ(services_.HeldSearches(), 0u);
  }
}

// A single file bind-mounted into the tree is listed as a file; the kernel
// refuses to delete a mount point, so it stays, and so does what it shows.
TEST_F(RemoveTreeTest, AFileMountedInsideTheTreeStopsTheRemovalWith203) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting needs root";
  const std::string t = Tree();
  MakeFiles(t, {"a", "m", "z"});
  WriteFile(dir_ / "outside", "keep");
  ASSERT_EQ(mount((dir_ / "outside").c_str(), (t + "/m").c_str(), nullptr, MS_BIND, nullptr), 0);
  const std::int32_t result = Remove(t);
  const std::set<std::string> left = TreeContents(t);
  umount2((t + "/m").c_str(), MNT_DETACH);
  EXPECT_EQ(result, kResultDeleteFailed);
  EXPECT_EQ(ctx_.LastSystemRc, 32);
  EXPECT_EQ(left, (std::set<std::string>{"m", "z"}));
  EXPECT_EQ(testing::ReadFile(dir_ / "outside"), "keep");
}

TEST_F(RemoveTreeTest, ASearchOfTheStartDirectoryDoesNotCaptureRootPaths) {
  // "*.*" lists the start directory. "\absent\keep" names the host root's
  // absent/keep (its directory does not exist), never the start directory's
  // file called "absent\keep".
  const std::string absent = "kelvarix-absent-" + std::to_string(getpid());
  WriteFile(dir_ / (absent + "\\keep"), "keep");
  SearchHandle search = kNewSearchHandle;
  FindEntry entry;
  std::uint32_t count = 1;
  ASSERT_EQ(host_.KorFindFirst("*.*", &search, kFindEverything, &entry, kFindBufferLength, &count,
                               kInfoLevelStandard),
            kNoError);
  EXPECT_EQ(host_.KorDelete("\\" + absent + "\\keep"), kErrorPathNotFound);
  EXPECT_EQ(host_.KorFindClose(search), kNoError);
  EXPECT_EQ(testing::ReadFile(dir_ / (absent + "\\keep")), "keep");
}

}  // namespace
}  // namespace kelvarix
