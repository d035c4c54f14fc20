// The tree removal's logic on a tree kept in memory (memory_services.h):
// first that the walk there is the walk on a disk, line for line and call
// for call; then what a disk only makes slow: listings of twenty thousand
// entries, and the search limit met at every call of a walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "erase/remove_tree.h"
#include "platform/console.h"
#include "platform/fault_services.h"
#include "tests/memory_services.h"
#include "tests/test_support.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::MemoryServices;

// One file or directory of a tree, its path relative to the tree's top.
struct Item {
  const char* path;
  bool directory;
  std::uint32_t attributes;
};

struct TreeCase {
  const char* name;
  std::vector<Item> items;
};

const std::vector<TreeCase>& Trees() {
  static const std::vector<TreeCase> trees = {
      {"Empty", {}},
      {"Flat", {{"a", false, 0}, {"b b", false, kAttrReadOnly}, {"c", false, kAttrArchive}}},
      {"Nested",
       {{"a", false, 0},
        {"s1", true, 0},
        {"s1/b", false, 0},
        {"s1/s2", true, kAttrReadOnly},
        {"s1/s2/c", false, kAttrReadOnly},
        {"s1/s2/d", false, 0},
        {"s1/s3", true, 0},
        {"z", false, 0}}},
      {"HiddenAndSystem",
       {{"h", false, kAttrHidden},
        {"hs", true, kAttrHidden | kAttrSystem},
        {"hs/f", false, 0},
        {"s", false, kAttrSystem}}},
  };
  return trees;
}

// What one walk gave, to compare a disk's with the memory tree's.
struct Walk {
  std::int32_t result = 0;
  std::string output;
  std::uint16_t findCalls = 0;
  std::array<std::uint32_t, kServiceCount> calls{};
  bool topLeft = false;
  std::set<std::string> left;

  bool operator==(const Walk&) const = default;
};

Walk WalkOver(Services& host, const std::string& top, std::uint16_t limit) {
  FaultServices services(host);
  StringConsole console;
  Context ctx(services, console);
  ctx.MaxFindCalls = limit;
  Walk walk;
  walk.result = RemoveTree(ctx, top);
  walk.output = console.output();
  walk.findCalls = ctx.FindCallCount;
  for (std::size_t s = 0; s < kServiceCount; ++s)
    walk.calls[s] = services.Calls(static_cast<Service>(s));
  EXPECT_EQ(services.HeldSearches(), 0u);
  EXPECT_EQ(services.HeldHandles(), 0u);
  return walk;
}

std::set<std::string> LeftIn(const MemoryServices& memory, const std::string& top) {
  const std::vector<std::string> paths = memory.Contents(top);
  return {paths.begin(), paths.end()};
}

void PrintTo(const Walk& walk, std::ostream* os) {
  *os << (walk.topLeft ? "" : "top removed, ") << "result " << walk.result << ", " << walk.findCalls
      << " search calls, output:\n"
      << walk.output << "left:";
  for (const std::string& path : walk.left) *os << " " << path;
  *os << "\ncalls:";
  for (std::size_t s = 0; s < kServiceCount; ++s) {
    if (walk.calls[s] != 0)
      *os << " " << ServiceName(static_cast<Service>(s)) << " " << walk.calls[s];
  }
}

class MemoryTreeTest : public ::testing::TestWithParam<TreeCase> {};

// The same tree on the disk and in memory, walked whole and stopped by the
// search limit at a few places: the same result, lines, calls to each
// service, and what is left. The walk's tests on the memory tree stand for
// tests on a disk because of this one.
TEST_P(MemoryTreeTest, TheWalkOverTheMemoryTreeIsTheWalkOverADisk) {
  for (const std::uint16_t limit : std::array<std::uint16_t, 5>{20000, 2, 4, 7, 11}) {
    testing::TempDir dir;
    const std::string top = dir / "tree";
    fs::create_directory(top);
    for (const Item& item : GetParam().items) {
      const std::string path = top + "/" + item.path;
      if (item.directory) {
        fs::create_directory(path);
      } else {
        testing::WriteFile(path, item.path);
      }
    }
    // Attributes once every entry is there: a read-only directory takes no
    // new entry on the disk. The tree in memory gets those the disk kept
    // (Wine keeps no read-only attribute on a directory).
    MemoryServices memory;
    memory.MakeDirectory(top);
    for (const Item& item : GetParam().items) {
      const std::string path = top + "/" + item.path;
      if (item.attributes != 0) {
        testing::SetAttributesOf(path, item.attributes | (item.directory ? kAttrDirectory : 0));
      }
      const std::uint32_t kept = testing::AttributesOf(path) & ~kAttrDirectory;
      if (item.directory) {
        memory.MakeDirectory(path, kept);
      } else {
        memory.MakeFile(path, kept);
      }
    }
    const auto disk = testing::MakeHost(dir.path().string());
    Walk onDisk = WalkOver(*disk, top, limit);
    onDisk.topLeft = fs::exists(top);
    if (onDisk.topLeft) onDisk.left = testing::TreeContents(top);
    Walk inMemory = WalkOver(memory, top, limit);
    inMemory.topLeft = memory.NodeAt(top) != nullptr;
    inMemory.left = LeftIn(memory, top);
    EXPECT_EQ(inMemory, onDisk) << "limit " << limit;
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, MemoryTreeTest, ::testing::ValuesIn(Trees()),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- The search limit ----

class MemoryLimitTest : public ::testing::Test {
 protected:
  std::int32_t Remove(const std::string& path) { return RemoveTree(ctx_, path); }
  void MakeManyFiles(const std::string& directory, int n) {
    memory_.MakeDirectory(directory);
    for (int i = 0; i < n; ++i) memory_.MakeFile(directory + "\\f" + std::to_string(100000 + i));
  }
  std::set<std::string> Left(const std::string& top) const { return LeftIn(memory_, top); }

  MemoryServices memory_;
  FaultServices services_{memory_};
  StringConsole console_;
  Context ctx_{services_, console_};
};

TEST_F(MemoryLimitTest, NineteenThousandNineHundredNinetyEightFilesFitTheLimit) {
  MakeManyFiles("C:\\tree", 19998);
  EXPECT_EQ(Remove("C:\\tree"), 0);
  EXPECT_EQ(ctx_.FindCallCount, 20001);
  EXPECT_EQ(memory_.NodeAt("C:\\tree"), nullptr);
}

TEST_F(MemoryLimitTest, ASubdirectoryWhoseListingEndsPastTheLimitIsRemovedThenTheParentStops) {
  MakeManyFiles("C:\\tree", 0);
  MakeManyFiles("C:\\tree\\a", 19995);  // calls: 3 for the top, then 19999 for a
  memory_.MakeFile("C:\\tree\\b");
  EXPECT_EQ(Remove("C:\\tree"), kResultTooManyFinds);
  EXPECT_EQ(ctx_.FindCallCount, 20001);
  EXPECT_EQ(Left("C:\\tree"), std::set<std::string>{"b"});
}

// Wherever the limit falls in a walk, the walk stops there with 207 and
// what is gone is exactly what the lines name: a file for each "Erase"
// line, a directory and all below it for each "RD" line. The call past the
// limit is the one that stops it, or the first search of the directory
// that the call before listed; the last call of all, the end of the top's
// listing, ends the walk whole.
TEST_F(MemoryLimitTest, TheLimitMetAtEveryCallLeavesExactlyWhatTheLinesDoNotName) {
  const std::vector<std::string> tree = {"a", "s1/", "s1/b", "s1/s2/", "s1/s2/c", "s1/s3/", "z"};
  auto build = [&](MemoryServices& memory) {
    memory.MakeDirectory("C:\\top");
    for (const std::string& path : tree) {
      if (path.back() == '/') {
        memory.MakeDirectory("C:\\top\\" + path);
      } else {
        memory.MakeFile("C:\\top\\" + path);
      }
    }
  };
  // The whole walk's calls, from a walk without a limit.
  std::uint16_t whole = 0;
  {
    MemoryServices memory;
    build(memory);
    StringConsole console;
    Context ctx(memory, console);
    ASSERT_EQ(RemoveTree(ctx, "C:\\top"), 0);
    whole = ctx.FindCallCount;
  }
  for (std::uint16_t limit = 1; limit < whole; ++limit) {
    MemoryServices memory;
    build(memory);
    StringConsole console;
    Context ctx(memory, console);
    ctx.MaxFindCalls = limit;
    const bool last = limit + 1 == whole;
    EXPECT_EQ(RemoveTree(ctx, "C:\\top"), last ? 0 : kResultTooManyFinds) << "limit " << limit;
    EXPECT_GE(ctx.FindCallCount, limit + 1) << "limit " << limit;
    EXPECT_LE(ctx.FindCallCount, limit + 2) << "limit " << limit;
    EXPECT_EQ(memory.OpenSearchCount(), 0u) << "limit " << limit;
    std::set<std::string> expected;
    for (const std::string& path : tree)
      expected.insert(path.substr(0, path.find_last_not_of('/') + 1));
    const std::string& out = console.output();
    for (std::size_t at = 0; (at = out.find("C:\\top\\", at)) != std::string::npos;) {
      const std::size_t start = at + 7;
      const std::size_t end = out.find('\n', start);
      std::string gone = out.substr(start, end - start);
      std::replace(gone.begin(), gone.end(), '\\', '/');
      for (auto it = expected.begin(); it != expected.end();) {
        const bool below = *it == gone || it->rfind(gone + "/", 0) == 0;
        it = below ? expected.erase(it) : std::next(it);
      }
      at = end;
    }
    EXPECT_EQ(LeftIn(memory, "C:\\top"), expected) << "limit " << limit << "\n" << out;
    EXPECT_EQ(memory.NodeAt("C:\\top") == nullptr, last) << "limit " << limit;
  }
}

}  // namespace
}  // namespace kelvarix
