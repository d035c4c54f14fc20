// The tree removal on Linux alone: the walk's order, the attributes it
// leaves, a desktop that its owner swaps while it is walked, drive paths and
// drive roots. Listings and links: remove_tree_links_linux_test.cc; large
// trees: remove_tree_large_linux_test.cc; spellings and mounts:
// remove_tree_boundaries_linux_test.cc.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "tests/remove_tree_fixture.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::SetDosAttrib;
using testing::TreeContents;
using testing::WriteFile;

TEST_F(RemoveTreeTest, RemovesAMixedTreeDepthFirstInListingOrder) {
  const std::string t = Tree();
  MakeFiles(t, {".hidden", "B", "a"});
  SetDosAttrib(t + "/B", "0x2");
  chmod((t + "/a").c_str(), 0444);
  MakeFiles(t + "/sub", {"x"});
  MakeFiles(t + "/sub/deep", {"y"});
  // A read-only directory is made writable once its search is open, so an
  // ordinary user's read-only directory goes too.
  chmod((t + "/sub/deep").c_str(), 0555);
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

// The walk changes nothing that it does not delete: a read-only file goes as
// it is, so another name of it outside the tree (a tree made with cp -al)
// keeps its mode and DOS attributes; only the read-only directory is made
// writable, so that its entries can go.
TEST_F(RemoveTreeTest, AReadOnlyFileIsDeletedAsItIsAndItsOtherNamesKeepTheirAttributes) {
  const std::string t = Tree();
  MakeFiles(t + "/ro", {"f"});
  MakeFiles(t + "/rw", {"g"});
  fs::create_directory(dir_ / "outside");
  SetDosAttrib(t + "/rw/g", "0x6");
  ASSERT_EQ(chmod((t + "/rw/g").c_str(), 0444), 0);
  ASSERT_EQ(link((t + "/rw/g").c_str(), (dir_ / "outside/g").c_str()), 0);
  ASSERT_EQ(chmod((t + "/ro").c_str(), 0555), 0);

  EXPECT_EQ(Remove(t), 0);
  EXPECT_FALSE(fs::exists(t));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "outside/g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(testing::DosAttrib(dir_ / "outside/g"), "0x6");
  EXPECT_EQ(services_.Calls(Service::kSetPathInfo), 1u);
}

// A file that cannot be deleted (a file mounted over an entry) stops the
// walk with its attributes as they were, and so does the file it shows; the
// read-only directory the walk made writable to empty it gets its mode back.
TEST_F(RemoveTreeTest, AFileThatCannotBeDeletedKeepsItsAttributes) {
  if (!testing::IsRoot()) GTEST_SKIP() << "bind mounts need root";
  const std::string t = Tree();
  MakeFiles(t, {"m"});
  ASSERT_EQ(chmod(t.c_str(), 0555), 0);
  MakeFiles(dir_ / "outside", {"shown"});
  const std::string shown = dir_ / "outside/shown";
  SetDosAttrib(shown, "0x2");
  ASSERT_EQ(chmod(shown.c_str(), 0444), 0);
  ASSERT_EQ(mount(shown.c_str(), (t + "/m").c_str(), nullptr, MS_BIND, nullptr), 0);
  const std::int32_t result = Remove(t);
  umount2((t + "/m").c_str(), MNT_DETACH);
  EXPECT_EQ(result, kResultDeleteFailed);
  struct stat st {};
  ASSERT_EQ(stat(shown.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(testing::DosAttrib(shown), "0x2");
  EXPECT_EQ(testing::ReadFile(shown), "shown");
  ASSERT_EQ(stat(t.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  chmod(t.c_str(), 0755);
}

// A user who owns the desktop's parent swaps the desktop, while it is walked,
// for a link to a read-only directory elsewhere. The walk made its own
// directory writable while that one was open; the link is never followed,
// and the directory it points at keeps its mode and attributes.
TEST_F(RemoveTreeTest, ADesktopSwappedForALinkWhileWalkedLeavesTheLinkedDirectoryAlone) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to run the walk and nobody to swap";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string home = dir_ / "home";
  fs::create_directory(home);
  ASSERT_EQ(chown(home.c_str(), testing::kNobody, testing::kNoGroup), 0);
  const std::string desk = home + "/desk";
  ASSERT_TRUE(testing::RunInChildAsNobody([&] {
    MakeFiles(desk, {"a"});
    MakeFiles(desk + "/sub", {"b"});
  }));
  ASSERT_EQ(chmod(desk.c_str(), 0555), 0);
  const std::string outside = dir_ / "outside";
  MakeFiles(outside, {"keep"});
  SetDosAttrib(outside, "0x2");
  ASSERT_EQ(chmod(outside.c_str(), 0555), 0);

  // The desktop's own search is the second to close (its subdirectory's
  // closes first): the swap comes just before it.
  bool swapped = false;
  services_.BeforeCall(Service::kFindClose, 2, [&] {
    swapped = testing::RunInChildAsNobody([&] {
      if (rename(desk.c_str(), (home + "/moved").c_str()) != 0) throw 1;
      if (symlink(outside.c_str(), desk.c_str()) != 0) throw 2;
    });
  });
  EXPECT_EQ(Remove(desk), kResultDeleteDirFailed);
  ASSERT_TRUE(swapped);
  struct stat st {};
  ASSERT_EQ(stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(testing::DosAttrib(outside), "0x2");
  EXPECT_EQ(TreeContents(outside), std::set<std::string>{"keep"});
  EXPECT_EQ(TreeContents(home + "/moved"), std::set<std::string>{});
  chmod(outside.c_str(), 0755);
}

// Once its walk is done, the desktop is removed from the directory where it
// was found when the walk began, and only while its name there still names
// the directory that was walked. The user who owns the directories swaps
// one of them just before that removal.
TEST_F(RemoveTreeTest, TheDesktopIsRemovedFromWhereItWasFoundWhileItsNameStillNamesIt) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to run the walk and nobody to swap";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string home = dir_ / "home";
  const std::string roots = dir_ / "roots";
  struct Swap {
    const char* name;
    std::function<void()> swap;  // run as nobody
    std::int32_t result;
    std::vector<std::string> stay;  // directories that must still be there
    std::string gone;               // the directory that was walked, if removed
  };
  const Swap swaps[] = {
      {"the directory above, for a link to root's",
       [&] {
         if (rename((home + "/cfg").c_str(), (home + "/moved").c_str()) != 0) throw 1;
         if (symlink(roots.c_str(), (home + "/cfg").c_str()) != 0) throw 2;
       },
       0,
       {roots + "/desk", home + "/moved"},
       home + "/moved/desk"},
      {"the desktop, for another directory",
       [&] {
         if (rename((home + "/cfg/desk").c_str(), (home + "/cfg/walked").c_str()) != 0) throw 1;
         if (mkdir((home + "/cfg/desk").c_str(), 0755) != 0) throw 2;
       },
       kResultDeleteDirFailed,
       {roots + "/desk", home + "/cfg/desk", home + "/cfg/walked"},
       ""},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.name);
    fs::remove_all(home);
    fs::remove_all(roots);
    fs::create_directories(roots + "/desk");  // root's, empty
    fs::create_directory(home);
    ASSERT_EQ(chown(home.c_str(), testing::kNobody, testing::kNoGroup), 0);
    ASSERT_TRUE(testing::RunInChildAsNobody([&] { MakeFiles(home + "/cfg/desk", {"a"}); }));
    FaultServices services(*host_);
    Context ctx(services, console_);
    bool swapped = false;
    services.BeforeCall(Service::kDeleteDir, 1,
                        [&] { swapped = testing::RunInChildAsNobody(swap.swap); });
    EXPECT_EQ(RemoveTree(ctx, home + "/cfg/desk"), swap.result);
    ASSERT_TRUE(swapped);
    for (const std::string& directory : swap.stay)
      EXPECT_TRUE(fs::is_directory(directory)) << directory;
    if (!swap.gone.empty()) {
      EXPECT_FALSE(fs::exists(swap.gone));
    }
  }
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

}  // namespace
}  // namespace kelvarix
