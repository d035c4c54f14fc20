// Where the tests of planted links play: root's files, the user's home and
// the other places, made anew for each test, and the helpers that plant a
// link and say what a refusal tells. Shared by the tests of each planted
// case and those of a ".." while the user moves a directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_support_linux.h"
#include "tests/untouched_linux.h"

// Not in an unnamed namespace: the tests of every file that includes this
// must see one fixture class.
namespace kelvarix {

namespace fs = std::filesystem;

// Where a case plays: root's directory, the user's home, a sticky
// directory that everybody may write, the test directory (root's), a
// directory of the user's that everybody may write, a directory of root's
// that the other user's group may write, the other user's directory, and
// a directory of root's that everybody may write (not sticky).
struct Places {
  std::string roots;
  std::string home;
  std::string sticky;
  std::string top;
  std::string shared;
  std::string group;
  std::string others;
  std::string open;
};

inline void Link(const std::string& target, const std::string& at) {
  if (symlink(target.c_str(), at.c_str()) != 0) throw errno;
}
inline std::vector<std::string> Erase(const std::string& desktop) {
  return {"ERASE_DESKTOP", desktop, "0", "0"};
}
// The line on the terminal that says why for a failure that concerned `path`.
inline std::string Said(const std::string& description, const std::string& path) {
  return "kelvarix: " + description + ": " + path + "\n";
}

// Root's files, the user's home and the other places, made anew for each
// test.
class PlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::IsRoot()) GTEST_SKIP() << "needs root to run the program and nobody to plant";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    places_ = {dir_ / "roots",  dir_ / "home",  dir_ / "sticky", dir_.path().string(),
               dir_ / "shared", dir_ / "group", dir_ / "others", dir_ / "open"};
    MakeRootsFiles();
    MakeDirectory(places_.sticky, 0, 0, 01777);
    MakeDirectory(places_.home, testing::kNobody, testing::kNoGroup, 0755);
    MakeDirectory(places_.shared, testing::kNobody, testing::kNoGroup, 0777);
    MakeDirectory(places_.group, 0, testing::kOtherGroup, 02775);
    MakeDirectory(places_.others, testing::kOtherUser, testing::kOtherGroup, 0755);
    // Root's folder in a directory of root's that everybody may write.
    MakeDirectory(places_.open, 0, 0, 0777);
    fs::create_directory(places_.open + "/proj");
    MakeFile(places_.open + "/proj/plan", "root's project plan", 0600);
    ASSERT_TRUE(testing::RunInChildAsNobody([&] {
      testing::WriteFile(places_.home + "/src", "the user's text");
      chmod((places_.home + "/src").c_str(), 0777);
      testing::WriteFile(places_.home + "/mine", "the user's own file");
      fs::create_directories(places_.home + "/real/desk/sub");
      testing::WriteFile(places_.home + "/real/desk/file", "in the user's desktop");
      testing::WriteFile(places_.home + "/real/desk/sub/file", "in a folder of her desktop");
      testing::WriteFile(places_.shared + "/hers.txt", "her shared file");
      testing::WriteFile(places_.shared + "/own.txt", "her own shared file");
    }));
    ASSERT_TRUE(testing::RunInChildAs(testing::kOtherUser, testing::kOtherGroup, [&] {
      testing::WriteFile(places_.others + "/theirs", "the other user's file");
      chmod((places_.others + "/theirs").c_str(), 0666);
    }));
    othersFile_.emplace_back(places_.others + "/theirs");
    // Root's folder in her home: she may rename it, or move it above
    // another name, not empty it.
    fs::create_directories(places_.home + "/backup/desk");
    MakeFile(places_.home + "/backup/data", "root's backup", 0600);
    MakeFile(places_.home + "/backup/desk/notes", "root's backed-up notes", 0600);
    ASSERT_EQ(chmod((places_.home + "/backup").c_str(), 0700), 0);
  }

  static void MakeDirectory(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
    fs::create_directory(path);
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  void MakeRootsFiles() {
    const std::string& roots = places_.roots;
    fs::create_directories(roots + "/desk");
    testing::WriteFile(roots + "/desk/precious", "root's desktop file");
    MakeFile(roots + "/secret", "root's secret", 0600);
    MakeFile(roots + "/config", "root's config", 0644);
    // Others may read and write it: the kernel lets nobody link it.
    MakeFile(roots + "/shared", "root's shared file", 0606);
    fs::create_directories(roots + "/area/hers");
    ASSERT_EQ(chown((roots + "/area/hers").c_str(), testing::kNobody, testing::kNoGroup), 0);
    MakeFile(roots + "/area/secret", "root's other secret", 0600);
    for (const auto& entry : fs::recursive_directory_iterator(roots)) {
      if (entry.path().filename() != "hers") rootsFiles_.emplace_back(entry.path().string());
    }
    rootsFiles_.emplace_back(roots);
  }
  static void MakeFile(const std::string& path, const std::string& text, mode_t mode) {
    testing::WriteFile(path, text);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    testing::SetTimesOf(path, {{1400000000, 0}, {1400000000, 0}});
  }

  testing::TempDir dir_;
  Places places_;
  std::vector<testing::Untouched> rootsFiles_;
  std::vector<testing::Untouched> othersFile_;
};

}  // namespace kelvarix
