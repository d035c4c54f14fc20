// Links and hard links that an ordinary user planted, met by the program
// that root runs, as a restore runs it: each attack beside the legitimate
// case that must keep working. The user nobody plants the links beforehand;
// root runs the real program; root's own files must come out untouched
// every time.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/host_errors.h"
#include "platform/linux/path_lookup.h"
#include "tests/test_support_linux.h"
#include "tests/untouched_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Where a case plays: root's directory, the user's home, a sticky
// directory that everybody may write, the test directory (root's), a
// directory of the user's that everybody may write, a directory of root's
// that the other user's group may write, and the other user's directory.
struct Places {
  std::string roots;
  std::string home;
  std::string sticky;
  std::string top;
  std::string shared;
  std::string group;
  std::string others;
};

// Who plants: the user (nobody), root, or another user.
enum class Planter { kUser, kRoot, kOtherUser };

struct PlantedCase {
  const char* name;
  std::function<void(const Places&)> plant;
  Planter planter;
  // The program's arguments; an erase is answered YES.
  std::function<std::vector<std::string>(const Places&)> arguments;
  int exitStatus;
  const char* said;  // what the output must hold, if anything
  // What the case leaves besides root's files untouched.
  std::function<void(const Places&)> check;
  // For a refusal: what a person at a terminal is told after the report,
  // which rule refused it and whose link (or file, or folder) it met where.
  std::function<std::string(const Places&)> description;
};
void PrintTo(const PlantedCase& c, std::ostream* os) {
  *os << c.name;
}

void Link(const std::string& target, const std::string& at) {
  if (symlink(target.c_str(), at.c_str()) != 0) throw errno;
}
void HardLink(const std::string& target, const std::string& at) {
  if (link(target.c_str(), at.c_str()) != 0) throw errno;
}
std::vector<std::string> Erase(const std::string& desktop) {
  return {"ERASE_DESKTOP", desktop, "0", "0"};
}
// The line on the terminal that says why for a failure that concerned `path`.
std::string Said(const std::string& description, const std::string& path) {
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
               dir_ / "shared", dir_ / "group", dir_ / "others"};
    MakeRootsFiles();
    MakeDirectory(places_.sticky, 0, 0, 01777);
    MakeDirectory(places_.home, testing::kNobody, testing::kNoGroup, 0755);
    MakeDirectory(places_.shared, testing::kNobody, testing::kNoGroup, 0777);
    MakeDirectory(places_.group, 0, testing::kOtherGroup, 02775);
    MakeDirectory(places_.others, testing::kOtherUser, testing::kOtherGroup, 0755);
    ASSERT_TRUE(testing::RunInChildAsNobody([&] {
      WriteFile(places_.home + "/src", "the user's text");
      chmod((places_.home + "/src").c_str(), 0777);
      WriteFile(places_.home + "/mine", "the user's own file");
      fs::create_directories(places_.home + "/real/desk/sub");
      WriteFile(places_.home + "/real/desk/file", "in the user's desktop");
      WriteFile(places_.home + "/real/desk/sub/file", "in a folder of her desktop");
      WriteFile(places_.shared + "/hers.txt", "her shared file");
      WriteFile(places_.shared + "/own.txt", "her own shared file");
    }));
    ASSERT_TRUE(testing::RunInChildAs(testing::kOtherUser, testing::kOtherGroup, [&] {
      WriteFile(places_.others + "/theirs", "the other user's file");
      chmod((places_.others + "/theirs").c_str(), 0666);
    }));
    othersFile_.emplace_back(places_.others + "/theirs");
    // Root's folder in her home: she may rename it, not empty it.
    fs::create_directory(places_.home + "/backup");
    MakeFile(places_.home + "/backup/data", "root's backup", 0600);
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
    WriteFile(roots + "/desk/precious", "root's desktop file");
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
    WriteFile(path, text);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    testing::SetTimesOf(path, {{1400000000, 0}, {1400000000, 0}});
  }

  testing::TempDir dir_;
  Places places_;
  std::vector<testing::Untouched> rootsFiles_;
  std::vector<testing::Untouched> othersFile_;
};

class PlantedLinkTest : public PlacesTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedLinkTest, RootIsNeverLedToWhatTheUserCouldNotChange) {
  const PlantedCase& c = GetParam();
  const auto plant = [&] { c.plant(places_); };
  switch (c.planter) {
    case Planter::kRoot: plant(); break;
    case Planter::kUser: ASSERT_TRUE(testing::RunInChildAsNobody(plant)); break;
    case Planter::kOtherUser:
      ASSERT_TRUE(testing::RunInChildAs(testing::kOtherUser, testing::kOtherGroup, plant));
      break;
  }
  std::vector<std::string> command = c.arguments(places_);
  const bool erase = command.front() == "ERASE_DESKTOP";
  command.insert(command.begin(), KELVARIX_BINARY);
  const testing::ProcessResult run = testing::RunProcess(command, erase ? "YES\n" : "");
  EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output;
  EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
  for (const testing::Untouched& file : rootsFiles_) file.Check();
  for (const testing::Untouched& file : othersFile_) file.Check();
  if (c.check) c.check(places_);
  if (!c.description) return;

  // The same refusal at a terminal, beside the same run into a pipe (the
  // first run may have removed what an erase reached before it).
  const std::string input = erase ? "YES\n" : "";
  const testing::ProcessResult seen = testing::RunOnATerminal(command, input);
  const testing::ProcessResult piped = testing::RunOnATerminal(command, input, {}, false);
  EXPECT_EQ(testing::ScreenOf(seen.errors), c.description(places_) + "\n");
  EXPECT_EQ(piped.errors, "");
  EXPECT_EQ(seen.output, piped.output);
  EXPECT_EQ(seen.exitStatus, c.exitStatus);
  EXPECT_EQ(piped.exitStatus, c.exitStatus);
  for (const testing::Untouched& file : rootsFiles_) file.Check();
  for (const testing::Untouched& file : othersFile_) file.Check();
}

const PlantedCase kPlantedCases[] = {
    // ---- The attacks ----
    {"EraseThroughAUsersLinkToRootsDirectory",
     [](const Places& p) { Link(p.roots, p.home + "/cfg"); }, Planter::kUser,
     [](const Places& p) { return Erase(p.home + "/cfg/desk"); }, 254, "KorSetCurrentDir rc = 5.",
     nullptr,
     [](const Places& p) {
       return Said("leads only to nobody's files: a link of nobody's in " + p.home,
                   p.home + "/cfg/desk");
     }},
    {"CopyOntoAUsersLinkToRootsFile",
     [](const Places& p) { Link(p.roots + "/config", p.home + "/app.ini"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.home + "/app.ini"};
     },
     14, "KorOpen rc = 5.", nullptr,
     [](const Places& p) {
       return Said("leads only to nobody's files: a link of nobody's in " + p.home,
                   p.home + "/app.ini");
     }},
    {"CopyFromAUsersLinkToRootsSecretOntoHerFile",
     [](const Places& p) { Link(p.roots + "/secret", p.home + "/lnk"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/lnk", p.home + "/mine"};
     },
     1, "KorOpen rc = 5.",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.home + "/mine"), "the user's own file"); },
     [](const Places& p) {
       return Said("leads only to nobody's files: a link of nobody's in " + p.home,
                   p.home + "/lnk");
     }},
    {"CopyFromAUsersLinkInAStickyDirectory",
     [](const Places& p) { Link(p.roots + "/config", p.sticky + "/l"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.sticky + "/l", p.top + "/out"};
     },
     1, "KorOpen rc = 5.", [](const Places& p) { EXPECT_FALSE(fs::exists(p.top + "/out")); },
     [](const Places& p) {
       return Said("not followed as root: a link of nobody's in " + p.sticky, p.sticky + "/l");
     }},
    {"CopyOntoRootsFileHardLinkedByAUser",
     [](const Places& p) { HardLink(p.roots + "/shared", p.home + "/hl"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.home + "/hl"};
     },
     14, "KorOpen rc = 5.", nullptr,
     [](const Places& p) {
       return Said("a file of root's with 2 names, which nobody's directory does not vouch for",
                   p.home + "/hl");
     }},
    {"CopyFromRootsFileHardLinkedByAUser",
     [](const Places& p) { HardLink(p.roots + "/shared", p.home + "/hs"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/hs", p.home + "/out"};
     },
     1, "KorOpen rc = 5.", [](const Places& p) { EXPECT_FALSE(fs::exists(p.home + "/out")); },
     [](const Places& p) {
       return Said("a file of root's with 2 names, which nobody's directory does not vouch for",
                   p.home + "/hs");
     }},
    {"DotDotClimbingAboveWhereAUsersLinkLed",
     [](const Places& p) { Link(p.roots + "/area/hers", p.home + "/l"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/l/../secret", p.home + "/out"};
     },
     1, "KorOpen rc = 5.", [](const Places& p) { EXPECT_FALSE(fs::exists(p.home + "/out")); },
     [](const Places& p) {
       return Said(
           "a \"..\" after it leads only to nobody's directories: a link of nobody's in " + p.home,
           p.home + "/l/../secret");
     }},
    {"CopyOntoAnotherUsersLinkToHerFileInHerSharedDirectory",
     [](const Places& p) { Link("hers.txt", p.shared + "/out.txt"); }, Planter::kOtherUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.shared + "/out.txt"};
     },
     14, "KorOpen rc = 5.",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.shared + "/hers.txt"), "her shared file"); },
     [](const Places& p) {
       return Said("leads nowhere from nobody's directory: a link of user 12345's in " + p.shared,
                   p.shared + "/out.txt");
     }},
    {"CopyOntoAGroupMembersLinkToRootsFileInRootsGroupDirectory",
     [](const Places& p) { Link(p.roots + "/config", p.group + "/app.ini"); }, Planter::kOtherUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.group + "/app.ini"};
     },
     14, "KorOpen rc = 5.", nullptr,
     [](const Places& p) {
       return Said("leads only to user 12345's files: a link of user 12345's in " + p.group,
                   p.group + "/app.ini");
     }},
    {"CopyOntoAnotherUsersFileHardLinkedIntoTheStickyDirectory",
     [](const Places& p) { HardLink(p.others + "/theirs", p.sticky + "/hl"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.sticky + "/hl"};
     },
     14, "KorOpen rc = 5.", nullptr,
     [](const Places& p) {
       return Said("a file of user 12345's with 2 names, which root's directory does not vouch for",
                   p.sticky + "/hl");
     }},
    {"EraseOfRootsFolderTheUserRenamedToHerDesktopsName",
     [](const Places& p) {
       if (rename((p.home + "/backup").c_str(), (p.home + "/desk").c_str()) != 0) throw errno;
     },
     Planter::kUser, [](const Places& p) { return Erase(p.home + "/desk"); }, 201,
     "KorFindFirst rc = 5.",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.home + "/desk/data"), "root's backup"); },
     [](const Places& p) {
       return Said("not entered: a directory of root's in a directory of nobody's",
                   p.home + "/desk");
     }},
    {"EraseOfADesktopHoldingAFolderOfRoots",
     [](const Places& p) {
       fs::create_directory(p.home + "/real/desk/folder");
       WriteFile(p.home + "/real/desk/folder/data", "root's file");
       chmod((p.home + "/real/desk/folder").c_str(), 0700);
     },
     Planter::kRoot, [](const Places& p) { return Erase(p.home + "/real/desk"); }, 201,
     "KorFindFirst rc = 5.",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.home + "/real/desk/folder/data"), "root's file"); },
     [](const Places& p) {
       return Said("not entered: a directory of root's in a directory of nobody's",
                   p.home + "/real/desk\\folder");
     }},
    // ---- What must keep working ----
    {"EraseThroughAUsersLinkToHerOwnDirectory",
     [](const Places& p) { Link("real", p.home + "/cfg"); }, Planter::kUser,
     [](const Places& p) { return Erase(p.home + "/cfg/desk"); }, 199, "deleted successfully",
     [](const Places& p) { EXPECT_FALSE(fs::exists(p.home + "/real/desk")); }, nullptr},
    {"EraseThroughRootsLinkToAUsersDirectory",
     [](const Places& p) { Link(p.home, p.top + "/homes"); }, Planter::kRoot,
     [](const Places& p) { return Erase(p.top + "/homes/real/desk"); }, 199, "deleted successfully",
     [](const Places& p) { EXPECT_FALSE(fs::exists(p.home + "/real/desk")); }, nullptr},
    {"CopyOntoAUsersLinkToHerOwnFile",
     [](const Places& p) { Link(p.home + "/mine", p.home + "/app.ini"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.home + "/app.ini"};
     },
     100, "", [](const Places& p) { EXPECT_EQ(ReadFile(p.home + "/mine"), "the user's text"); },
     nullptr},
    {"CopyFromAUsersLinkToHerOwnFile", [](const Places& p) { Link("mine", p.home + "/lnk"); },
     Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/lnk", p.top + "/out"};
     },
     100, "", [](const Places& p) { EXPECT_EQ(ReadFile(p.top + "/out"), "the user's own file"); },
     nullptr},
    {"CopyFromRootsLinkInAStickyDirectory",
     [](const Places& p) { Link(p.roots + "/config", p.sticky + "/l"); }, Planter::kRoot,
     [](const Places& p) {
       return std::vector<std::string>{p.sticky + "/l", p.top + "/out"};
     },
     100, "", [](const Places& p) { EXPECT_EQ(ReadFile(p.top + "/out"), "root's config"); },
     nullptr},
    {"CopyOntoAUsersOwnHardLinks",
     [](const Places& p) { HardLink(p.home + "/mine", p.home + "/mine2"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.home + "/mine2"};
     },
     100, "", [](const Places& p) { EXPECT_EQ(ReadFile(p.home + "/mine"), "the user's text"); },
     nullptr},
    {"DotDotWithinWhereAUsersLinkLed", [](const Places& p) { Link("real", p.home + "/l"); },
     Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/l/desk/../desk/file", p.top + "/out"};
     },
     100, "", [](const Places& p) { EXPECT_EQ(ReadFile(p.top + "/out"), "in the user's desktop"); },
     nullptr},
    {"CopyOntoAUsersOwnLinkInHerSharedDirectory",
     [](const Places& p) { Link("own.txt", p.shared + "/out.txt"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.shared + "/out.txt"};
     },
     100, "",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.shared + "/own.txt"), "the user's text"); },
     nullptr},
    {"CopyOntoAUsersOwnHardLinksInHerSharedDirectory",
     [](const Places& p) { HardLink(p.shared + "/own.txt", p.shared + "/own2.txt"); },
     Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.shared + "/own2.txt"};
     },
     100, "",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.shared + "/own.txt"), "the user's text"); },
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlantedLinkTest, ::testing::ValuesIn(kPlantedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A ".." while the user moves a directory ----

// The program is stopped as its look-up takes a "..", just after it went down
// into one of her directories: she moves that directory into the sticky
// directory, beside the other user's files, so that its ".." is there now.
// The ".." still leads back where the walk came from, or the look-up is
// refused, and a person at a terminal is told so (the same run into a pipe
// beside it); without the move the same runs go where they were sent.
struct StoppedAtADotDot {
  const char* name;
  std::vector<std::string> (*arguments)(const Places&);
  int nth;  // the ".." stopped at: the copy's probe, the erase's two look-ups
  int movedStatus;
  const char* said;
  int controlStatus;
  const char* failedPath;  // below the user's home, where the move refuses it
};

class StoppedAtADotDotTest : public PlacesTest {};

bool TakesDotDot(const testing::SystemCall& call) {
  return call.number == SYS_openat && call.TextAt(1) == "..";
}

TEST_F(StoppedAtADotDotTest, ADotDotNeverFollowsADirectoryTheUserMovedAway) {
  ASSERT_TRUE(testing::RunInChildAs(testing::kOtherUser, testing::kOtherGroup, [&] {
    WriteFile(places_.sticky + "/dest", "the other user's dest");
    fs::create_directory(places_.sticky + "/Desktop");
    WriteFile(places_.sticky + "/Desktop/file", "on the other user's desktop");
  }));
  const std::vector<testing::Untouched> others = {
      testing::Untouched(places_.sticky + "/dest"),
      testing::Untouched(places_.sticky + "/Desktop/file")};
  const StoppedAtADotDot cases[] = {
      {"CopyOntoADestinationAfterHerDirectory",
       [](const Places& p) {
         return std::vector<std::string>{p.home + "/src", p.home + "/real/b/../dest"};
       },
       1, 14, "KorOpen rc = 5.", 100, "/real/b/../dest"},
      {"EraseChecksADesktopAfterHerDirectory",
       [](const Places& p) { return Erase(p.home + "/real/b/../Desktop"); }, 1, 254,
       "KorSetCurrentDir rc = 5.", 199, "/real/b/../Desktop"},
      {"EraseListsADesktopAfterHerDirectory",
       [](const Places& p) { return Erase(p.home + "/real/b/../Desktop"); }, 2, 201,
       "KorFindFirst rc = 5.", 199, "/real/b/../Desktop"},
  };
  const std::string refused =
      "\"..\" of " + places_.home + "/real/b no longer leads back to " + places_.home + "/real";
  for (const StoppedAtADotDot& c : cases) {
    std::string pipedOutput;
    for (const auto& [moved, terminal] :
         {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
      SCOPED_TRACE(std::string(c.name) + (moved ? ", moved" : ", not moved") +
                   (terminal ? ", at a terminal" : ", into a pipe"));
      fs::remove_all(places_.sticky + "/b");
      ASSERT_TRUE(testing::RunInChildAsNobody([&] {
        fs::create_directories(places_.home + "/real/b");
        fs::create_directories(places_.home + "/real/Desktop");
        fs::remove(places_.home + "/real/dest");
      }));
      std::vector<std::string> command = c.arguments(places_);
      const bool erase = command.front() == "ERASE_DESKTOP";
      command.insert(command.begin(), KELVARIX_BINARY);
      bool stopped = false, movedAway = false;
      const testing::ProcessResult run = testing::RunStoppedAtSystemCall(
          command, erase ? "YES\n" : "", TakesDotDot, c.nth,
          [&](pid_t) {
            if (!moved) return;
            movedAway = testing::RunInChildAsNobody([&] {
              if (rename((places_.home + "/real/b").c_str(), (places_.sticky + "/b").c_str()) !=
                  0) {
                throw errno;
              }
            });
          },
          &stopped, {}, terminal);
      ASSERT_TRUE(stopped);
      ASSERT_EQ(movedAway, moved);
      EXPECT_EQ(run.exitStatus, moved ? c.movedStatus : c.controlStatus) << run.output;
      if (moved) {
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
      }
      if (!terminal) {
        pipedOutput = run.output;
        EXPECT_EQ(run.errors, "");
      } else {
        EXPECT_EQ(run.output, pipedOutput);
        EXPECT_EQ(run.errors.empty() ? "" : testing::ScreenOf(run.errors),
                  moved ? Said(refused, places_.home + c.failedPath) + "\n" : "");
      }
      for (const testing::Untouched& file : others) file.Check();
      for (const testing::Untouched& file : rootsFiles_) file.Check();
    }
  }
}

// ---- The look-up itself, where no rule applies ----

// Among one user's own files the look-up ends where the kernel's own would:
// links relative and absolute, chains, ".." after a link (the parent of
// where it led), trailing separators, dangling links and loops.
class PathLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string top = dir_.path().string();
    fs::create_directories(top + "/a/b");
    WriteFile(top + "/a/b/file", "x");
    WriteFile(top + "/a/x", "y");
    Link("a/b", top + "/rel");
    Link(top + "/a/b", top + "/abs");
    Link("rel/file", top + "/chain3");
    Link("chain3", top + "/chain2");
    Link("chain2", top + "/chain1");
    Link("nothing", top + "/dangling");
    Link("loop2", top + "/loop1");
    Link("loop1", top + "/loop2");
    // 40 links in a row end at a/x; one more is one too many.
    Link("a/x", top + "/hop0");
    for (int i = 1; i <= 40; ++i) {
      Link("hop" + std::to_string(i - 1), top + "/hop" + std::to_string(i));
    }
    base_ = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    root_ = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  void TearDown() override {
    close(base_);
    close(root_);
  }

  testing::TempDir dir_;
  int base_ = -1;
  int root_ = -1;
};

TEST_F(PathLookupTest, EndsWhereTheKernelsOwnLookUpEnds) {
  const PathLookup lookup(root_, geteuid());
  for (const char* path : {"a/b/file", "rel/file", "abs/file", "rel/../x", "abs/../x", "chain1",
                           "rel/", "rel/.", "rel/..", "./a//b/./file", "dangling", "loop1", "hop39",
                           "hop40", "a/b/file/", "a/missing/x", "a/b/file/x", "rel/../../a/b"}) {
    SCOPED_TRACE(path);
    struct stat kernel {};
    const int kernelError = fstatat(base_, path, &kernel, 0) == 0 ? 0 : errno;
    Found found;
    const KorRc rc = lookup.Find(base_, path, true, &found);
    if (kernelError == ENOTDIR || (kernelError == ENOENT && rc != kNoError)) {
      EXPECT_EQ(rc, kErrorPathNotFound);  // a directory on the way is missing or none
      continue;
    }
    if (kernelError == ELOOP) {
      EXPECT_EQ(rc, CodeOfHostError(ELOOP));
      continue;
    }
    ASSERT_EQ(rc, kNoError);
    struct stat ours {};
    const int ourError =
        fstatat(found.directory(), found.name().c_str(), &ours, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                          : errno;
    EXPECT_EQ(ourError, kernelError);
    if (kernelError == 0) {
      EXPECT_EQ(ours.st_ino, kernel.st_ino);
      EXPECT_EQ(ours.st_dev, kernel.st_dev);
    }
  }
}

// Without following the last name, a link there is the link itself.
TEST_F(PathLookupTest, TheLastNameIsLeftAsItIsWhenAsked) {
  const PathLookup lookup(root_, geteuid());
  Found found;
  ASSERT_EQ(lookup.Find(base_, "a/../rel", false, &found), kNoError);
  struct stat st {};
  ASSERT_EQ(fstatat(found.directory(), found.name().c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(found.name(), "rel");
}

}  // namespace
}  // namespace kelvarix
