// The tree removal on Linux alone: listing order, read-only directories,
// drive paths, links, mounts, names with backslashes, deep chains, the layer's
// table of open searches.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
using testing::TempDir;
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
  ASSERT_EQ(host_->KorFindFirst(t + "\\*.*", &search, kFindEverything, &entry, kFindBufferLength,
                                &count, InfoLevel::kStandard),
            kNoError);
  do {
    listed.push_back(entry.name);
    if (listed.size() <= 2 || listed.back() == "dir") {
      EXPECT_EQ(entry.attributes & kAttrDirectory, kAttrDirectory) << listed.back();
    }
  } while (host_->KorFindNext(search, &entry, kFindBufferLength, &count) == kNoError);
  EXPECT_EQ(host_->KorFindClose(search), kNoError);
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
  EXPECT_EQ(host_->OpenSearchCount(), 0u);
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
  ASSERT_EQ(host_->KorFindFirst(t + "\\*.*", &outer, kFindEverything, &entry, kFindBufferLength,
                                &count, InfoLevel::kStandard),
            kNoError);
  const std::string pattern = t + "\\sub\\*.*", file = t + "\\sub\\f";
  ASSERT_EQ(host_->KorFindFirst(KorPath::Entry(outer, "sub", pattern), &inner, kFindEverything,
                                &entry, kFindBufferLength, &count, InfoLevel::kStandard),
            kNoError);
  EXPECT_EQ(host_->KorFindClose(outer), kNoError);
  // Moved away: only the open search still knows where "sub" is.
  fs::rename(t, dir_ / "moved");
  EXPECT_EQ(host_->KorDelete(KorPath::Entry(inner, "f", file)), kNoError);
  EXPECT_EQ(host_->KorFindClose(inner), kNoError);
  EXPECT_EQ(TreeContents(dir_ / "moved"), std::set<std::string>{"sub"});
}

// Tab completion adds a separator to a link's name, which makes the kernel
// follow the link: however the tree is spelled, it must not be.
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

// An entry of an open search is never followed: a link there is listed,
// described and deleted as the link, and a name that a trailing "/" or "/."
// would make the kernel follow names nothing.
TEST_F(RemoveTreeTest, ALinkInsideAnOpenSearchIsNeverFollowedHoweverItIsSpelled) {
  const std::string t = Tree();
  MakeFiles(dir_ / "outside", {"precious"});
  fs::create_directory(t);
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (t + "/link").c_str()), 0);
  ASSERT_EQ(chmod((dir_ / "outside").c_str(), 0755), 0);
  SearchHandle search = kNewSearchHandle;
  FindEntry entry;
  std::uint32_t count = 1;
  ASSERT_EQ(host_->KorFindFirst(t + "\\*.*", &search, kFindEverything, &entry, kFindBufferLength,
                                &count, InfoLevel::kStandard),
            kNoError);
  for (const std::string tail : {"", "/", "//", "/.", "/./", "//.//"}) {
    const std::string name = "link" + tail, text = t + "\\" + name;
    const std::string pattern = text + "\\*.*", inside = text + "/precious";
    SearchHandle inner = kNewSearchHandle;
    EXPECT_EQ(host_->KorFindFirst(KorPath::Entry(search, name, pattern), &inner, kFindEverything,
                                  &entry, kFindBufferLength, &count, InfoLevel::kStandard),
              kErrorPathNotFound)
        << name;
    FileStatus status;
    const KorPath link = KorPath::Entry(search, name, text);
    if (host_->KorQueryPathInfo(link, InfoLevel::kStandard, &status, kFileStatusLength) ==
        kNoError) {
      EXPECT_EQ(status.attributes & kAttrDirectory, 0u) << name << ": described the target";
      status.attributes = kAttrReadOnly | kAttrHidden;
      host_->KorSetPathInfo(link, InfoLevel::kStandard, &status, kFileStatusLength, 0);
    }
    EXPECT_NE(host_->KorDelete(KorPath::Entry(search, name + "/precious", inside)), kNoError)
        << name;
  }
  EXPECT_EQ(host_->KorFindClose(search), kNoError);
  EXPECT_EQ(TreeContents(dir_ / "outside"), std::set<std::string>{"precious"});
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(testing::DosAttrib(dir_ / "outside"), "");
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
  ASSERT_EQ(host_->KorFindFirst("*.*", &search, kFindEverything, &entry, kFindBufferLength, &count,
                                InfoLevel::kStandard),
            kNoError);
  EXPECT_EQ(host_->KorDelete("\\" + absent + "\\keep"), kErrorPathNotFound);
  EXPECT_EQ(host_->KorFindClose(search), kNoError);
  EXPECT_EQ(testing::ReadFile(dir_ / (absent + "\\keep")), "keep");
}

// Long listings are described a little ahead of the walk: every entry must
// still come with its own name, size and attributes, in order, also when
// listings are nested and closed halfway.
class LongListingTest : public RemoveTreeTest {
 protected:
  struct Listed {
    std::string name;
    std::uint32_t size = 0;
    std::uint32_t attributes = 0;
    bool operator==(const Listed&) const = default;
  };
  friend void PrintTo(const Listed& l, std::ostream* os) {
    *os << l.name << " size " << l.size << " attributes " << l.attributes;
  }

  // `count` entries e000, e001, ...: every 7th a directory (every 14th
  // hidden), the others files of i bytes, every 3rd of them system, every
  // 5th read-only. Returns what a listing should give, "." and ".." first.
  std::vector<Listed> MakeListing(const std::string& directory, int count) {
    std::filesystem::create_directories(directory);
    std::vector<Listed> expected = {{".", 0, kAttrDirectory}, {"..", 0, kAttrDirectory}};
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "e%03d", i);
      const std::string path = directory + "/" + name;
      Listed entry{name, 0, 0};
      if (i % 7 == 0) {
        std::filesystem::create_directory(path);
        entry.attributes = kAttrDirectory;
        if (i % 14 == 0) SetDosAttrib(path, "0x2");
        if (i % 14 == 0) entry.attributes |= kAttrHidden;
      } else {
        WriteFile(path, std::string(static_cast<std::size_t>(i), 'x'));
        entry.size = static_cast<std::uint32_t>(i);
        if (i % 3 == 0) SetDosAttrib(path, "0x4");
        if (i % 3 == 0) entry.attributes |= kAttrSystem;
        if (i % 5 == 0) chmod(path.c_str(), 0444);
        if (i % 5 == 0) entry.attributes |= kAttrReadOnly;
      }
      expected.push_back(entry);
    }
    return expected;
  }

  Listed Start(const std::string& directory, SearchHandle* search) {
    FindEntry entry;
    std::uint32_t count = 1;
    *search = kNewSearchHandle;
    EXPECT_EQ(host_->KorFindFirst(directory + "\\*.*", search, kFindEverything, &entry,
                                  kFindBufferLength, &count, InfoLevel::kStandard),
              kNoError);
    return Describe(entry);
  }
  // Up to `most` more entries of `search`.
  std::vector<Listed> Next(SearchHandle search, std::size_t most = SIZE_MAX) {
    std::vector<Listed> listed;
    FindEntry entry;
    std::uint32_t count = 1;
    while (listed.size() < most &&
           host_->KorFindNext(search, &entry, kFindBufferLength, &count) == kNoError) {
      listed.push_back(Describe(entry));
    }
    return listed;
  }
  static Listed Describe(const FindEntry& entry) {
    // A directory's size is its file system's business.
    const bool directory = (entry.attributes & kAttrDirectory) != 0;
    return {entry.name, directory ? 0 : entry.size, entry.attributes};
  }
  static void Append(std::vector<Listed>& to, const std::vector<Listed>& more) {
    to.insert(to.end(), more.begin(), more.end());
  }
};

TEST_F(LongListingTest, NestedListingsEachGiveTheirOwnEntriesInOrder) {
  const std::vector<Listed> a = MakeListing(Tree("a"), 400);
  const std::vector<Listed> b = MakeListing(Tree("b"), 300);
  const std::vector<Listed> c = MakeListing(Tree("c"), 300);

  SearchHandle outer = kNewSearchHandle;
  std::vector<Listed> listedA = {Start(Tree("a"), &outer)};
  Append(listedA, Next(outer, 50));
  SearchHandle inner = kNewSearchHandle;
  std::vector<Listed> listedB = {Start(Tree("b"), &inner)};
  Append(listedB, Next(inner));
  EXPECT_EQ(host_->KorFindClose(inner), kNoError);
  Append(listedA, Next(outer, 100));
  // Closed halfway, while entries past the last one taken may be in hand.
  SearchHandle abandoned = kNewSearchHandle;
  std::vector<Listed> listedC = {Start(Tree("c"), &abandoned)};
  Append(listedC, Next(abandoned, 10));
  EXPECT_EQ(host_->KorFindClose(abandoned), kNoError);
  Append(listedA, Next(outer));
  EXPECT_EQ(host_->KorFindClose(outer), kNoError);

  EXPECT_EQ(listedA, a);
  EXPECT_EQ(listedB, b);
  EXPECT_EQ(listedC, std::vector<Listed>(c.begin(), c.begin() + 11));
}

// An entry is described at most a few hundred entries before it is listed:
// what has gone long before the walk reaches it is not listed.
TEST_F(LongListingTest, EntriesRemovedFarAheadOfTheWalkAreNotListed) {
  const std::vector<Listed> all = MakeListing(Tree(), 900);
  SearchHandle search = kNewSearchHandle;
  std::vector<Listed> listed = {Start(Tree(), &search)};
  Append(listed, Next(search, 2));
  for (std::size_t i = 600; i < all.size(); ++i) {
    std::filesystem::remove(Tree() + "/" + all[i].name);
  }
  Append(listed, Next(search));
  EXPECT_EQ(host_->KorFindClose(search), kNoError);
  EXPECT_EQ(listed, std::vector<Listed>(all.begin(), all.begin() + 600));
}

}  // namespace
}  // namespace kelvarix
