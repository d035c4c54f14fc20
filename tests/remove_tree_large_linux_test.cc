// Large trees for the tree removal on Linux: chains deeper than the path
// limit and than the search limit, long names deep down, nested searches,
// and long listings that the layer describes a little ahead of the walk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
