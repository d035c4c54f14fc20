// The tree removal on Linux: what its listings give (dot entries first, then
// names in byte order), links in the tree removed as links, a name holding a
// backslash, and a subdirectory swapped for a link to outside the tree at
// the worst moments.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "tests/remove_tree_fixture.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::TreeContents;
using testing::WriteFile;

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

}  // namespace
}  // namespace kelvarix
