// Links and hard links that an ordinary user planted, met by the program
// that root runs, as a restore runs it: each attack beside the legitimate
// case that must keep working. The user nobody plants the links beforehand;
// root runs the real program; root's own files must come out untouched
// every time.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "tests/erase_lines_linux.h"
#include "tests/planted_places_linux.h"
#include "tests/test_support_linux.h"
#include "tests/untouched_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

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

void HardLink(const std::string& target, const std::string& at) {
  if (link(target.c_str(), at.c_str()) != 0) throw errno;
}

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
       return Said(
           "not entered: desk, a directory of root's in one of nobody's (chown it to "
           "nobody to allow it)",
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
       return Said(
           "not entered: folder, a directory of root's in one of nobody's (chown it to "
           "nobody to allow it)",
           p.home + "/real/desk\\folder");
     }},
    {"EraseOfADesktopInRootsFolderTheUserMovedAboveIt",
     [](const Places& p) {
       if (rename((p.home + "/backup").c_str(), (p.home + "/work").c_str()) != 0) throw errno;
     },
     Planter::kUser, [](const Places& p) { return Erase(p.home + "/work/desk"); }, 201,
     "KorFindFirst rc = 5.",
     [](const Places& p) {
       EXPECT_EQ(ReadFile(p.home + "/work/desk/notes"), "root's backed-up notes");
     },
     [](const Places& p) {
       return Said(
           "not entered: work, a directory of root's in one of nobody's (chown it to "
           "nobody to allow it)",
           p.home + "/work/desk");
     }},
    {"CopyOntoRootsFileInRootsFolderTheUserMovedAboveIt",
     [](const Places& p) {
       if (rename((p.home + "/backup").c_str(), (p.home + "/work").c_str()) != 0) throw errno;
     },
     Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.home + "/work/data"};
     },
     14, "KorOpen rc = 5.",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.home + "/work/data"), "root's backup"); },
     [](const Places& p) {
       return Said(
           "not entered: work, a directory of root's in one of nobody's (chown it to "
           "nobody to allow it)",
           p.home + "/work/data");
     }},
    {"EraseOfRootsFolderRenamedInRootsDirectoryThatAnyoneMayWrite",
     [](const Places& p) {
       if (rename((p.open + "/proj").c_str(), (p.open + "/desk").c_str()) != 0) throw errno;
     },
     Planter::kUser, [](const Places& p) { return Erase(p.open + "/desk"); }, 201,
     "KorFindFirst rc = 5.",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.open + "/desk/plan"), "root's project plan"); },
     [](const Places& p) {
       return Said("not entered: desk, in a directory that others may write and rename in, " +
                       p.open + " (set its sticky bit to allow it)",
                   p.open + "/desk");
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
    {"EraseOfAUsersDesktopInRootsStickyDirectory",
     [](const Places& p) {
       fs::create_directories(p.sticky + "/desk/sub");
       WriteFile(p.sticky + "/desk/sub/file", "her file");
     },
     Planter::kUser, [](const Places& p) { return Erase(p.sticky + "/desk"); }, 199,
     "deleted successfully", [](const Places& p) { EXPECT_FALSE(fs::exists(p.sticky + "/desk")); },
     nullptr},
    {"EraseOfATeamsDesktopInRootsGroupDirectory",
     [](const Places& p) {
       fs::create_directories(p.group + "/desk/sub");
       WriteFile(p.group + "/desk/sub/file", "the team's file");
     },
     Planter::kOtherUser, [](const Places& p) { return Erase(p.group + "/desk"); }, 199,
     "deleted successfully", [](const Places& p) { EXPECT_FALSE(fs::exists(p.group + "/desk")); },
     nullptr},
    {"CopyIntoRootsFolderInRootsGroupDirectory",
     [](const Places& p) { fs::create_directory(p.group + "/roots"); }, Planter::kRoot,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/mine", p.group + "/roots/out"};
     },
     100, "",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.group + "/roots/out"), "the user's own file"); },
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlantedLinkTest, ::testing::ValuesIn(kPlantedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A folder moved above the desktop while the prompt waits ----

// The desktop is hers when the erase checks that it exists. While the
// prompt waits for the answer she moves it away and root's backup folder,
// which holds a "desk" of root's, into its place: the search that follows
// the YES looks the path up again, judges the step into root's folder and
// refuses it before anything is touched. Without the move her desktop goes.
TEST_F(PlacesTest, AFolderOfRootsMovedAboveTheDesktopAtThePromptIsNotEntered) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved at the prompt" : "left as it was");
    ASSERT_TRUE(testing::RunInChildAsNobody([&] {
      fs::create_directories(places_.home + "/work/desk");
      WriteFile(places_.home + "/work/desk/hers", "her desktop file");
    }));
    const std::string desktop = places_.home + "/work/desk";
    testing::InteractiveProcess tool({KELVARIX_BINARY, "ERASE_DESKTOP", desktop, "0", "0"});
    ASSERT_TRUE(tool.WaitForOutput(PromptFor(desktop), 20)) << tool.output();
    if (moved) {
      ASSERT_TRUE(testing::RunInChildAsNobody([&] {
        if (rename((places_.home + "/work").c_str(), (places_.home + "/hers").c_str()) != 0 ||
            rename((places_.home + "/backup").c_str(), (places_.home + "/work").c_str()) != 0) {
          throw errno;
        }
      }));
    }
    tool.Type("YES\n");
    const testing::ProcessResult run = tool.Finish();
    if (moved) {
      EXPECT_EQ(run.exitStatus, 201) << run.output;
      EXPECT_NE(run.output.find("KorFindFirst rc = 5."), std::string::npos) << run.output;
      EXPECT_EQ(ReadFile(places_.home + "/work/desk/notes"), "root's backed-up notes");
      EXPECT_EQ(ReadFile(places_.home + "/work/data"), "root's backup");
      EXPECT_EQ(ReadFile(places_.home + "/hers/desk/hers"), "her desktop file");
    } else {
      EXPECT_EQ(run.exitStatus, 199) << run.output;
      EXPECT_FALSE(fs::exists(desktop));
    }
  }
}

// ---- Files that a user's names hold without a second name or a link ----

class PlantedFileTest : public PlacesTest {};

// The kernel's fs.protected_hardlinks switched off for the object's life,
// as a system may have it, so that the user can link a file she may not
// read; `ok()` says whether it could be.
class HardLinksUnprotected {
 public:
  HardLinksUnprotected() {
    old_ = Read();
    ok_ = !old_.empty() && Write("0");
  }
  ~HardLinksUnprotected() {
    if (ok_) Write(old_);
  }
  HardLinksUnprotected(const HardLinksUnprotected&) = delete;
  HardLinksUnprotected& operator=(const HardLinksUnprotected&) = delete;
  bool ok() const { return ok_; }

 private:
  static constexpr const char* kSetting = "/proc/sys/fs/protected_hardlinks";
  static std::string Read() {
    std::string value = ReadFile(kSetting);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  static bool Write(const std::string& value) {
    const int fd = open(kSetting, O_WRONLY | O_CLOEXEC);
    const bool written =
        fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    if (fd >= 0) close(fd);
    return written;
  }
  std::string old_;
  bool ok_ = false;
};

// She links root's private file into her home; root then replaces the
// original by a rename, as passwd replaces its files, and her name is the
// old file's only one: its count of names shows nothing. Her directory
// vouches for her own files only, so root never reads it for her. Beside
// it, her own file in her home is copied.
TEST_F(PlantedFileTest, RootsOldFileWhoseOnlyNameSheHoldsIsNeverReadForHer) {
  const std::string shadow = places_.roots + "/shadow", planted = places_.home + "/planted";
  MakeFile(shadow, "root's old secret", 0600);
  {
    const HardLinksUnprotected unprotected;
    if (!unprotected.ok()) GTEST_SKIP() << "fs.protected_hardlinks cannot be switched off here";
    ASSERT_TRUE(testing::RunInChildAsNobody([&] { HardLink(shadow, planted); }));
  }
  MakeFile(shadow + ".new", "root's new secret", 0600);
  ASSERT_EQ(rename((shadow + ".new").c_str(), shadow.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(lstat(planted.c_str(), &st), 0);
  ASSERT_EQ(st.st_nlink, 1u);

  const std::vector<std::string> command = {KELVARIX_BINARY, planted, places_.home + "/mine"};
  const testing::ProcessResult run = testing::RunProcess(command);
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_NE(run.output.find("KorOpen rc = 5."), std::string::npos) << run.output;
  EXPECT_EQ(ReadFile(places_.home + "/mine"), "the user's own file");
  const testing::ProcessResult seen = testing::RunOnATerminal(command);
  EXPECT_EQ(testing::ScreenOf(seen.errors),
            Said("not read as root: a file of root's in a directory of nobody's", planted) + "\n");
  EXPECT_EQ(ReadFile(places_.home + "/mine"), "the user's own file");

  const testing::ProcessResult control =
      testing::RunProcess({KELVARIX_BINARY, places_.home + "/mine", places_.top + "/out"});
  EXPECT_EQ(control.exitStatus, 100) << control.output;
  EXPECT_EQ(ReadFile(places_.top + "/out"), "the user's own file");
}

// A process of the user's (sleep, as nobody), whose files under /proc are
// hers; ended with the object.
class HerProcess {
 public:
  HerProcess() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (setgroups(0, nullptr) == 0 && setgid(testing::kNoGroup) == 0 &&
          setuid(testing::kNobody) == 0) {
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(ready[1]);
    // The pipe closes as the child execs: from then on its files are hers.
    char byte = 0;
    while (pid_ > 0 && read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
  }
  ~HerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  HerProcess(const HerProcess&) = delete;
  HerProcess& operator=(const HerProcess&) = delete;
  std::string Proc() const { return "/proc/" + std::to_string(pid_); }

 private:
  pid_t pid_ = -1;
};

// The kernel shows her process's settings and the kernel's own records of
// it as her files: her link to one of them leads root nowhere, as a
// destination (it would set her process's standing with the kernel), as a
// source (root would hand her the kernel's stack, which she may not read)
// or through a directory. What root names there itself, with no link of
// hers, is read as any file.
TEST_F(PlantedFileTest, HerLinksNeverLeadIntoTheKernelsOwnFiles) {
  const HerProcess process;
  struct stat st {};
  ASSERT_EQ(stat((process.Proc() + "/oom_score_adj").c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, testing::kNobody) << "her process's files are hers";
  const std::string score = places_.top + "/score";
  MakeFile(score, "500\n", 0644);
  const std::string before = ReadFile(process.Proc() + "/oom_score_adj");
  struct Case {
    const char* name;
    std::string link;
    std::string target;
    std::vector<std::string> arguments;
    int exitStatus;
    std::string failedPath;
  };
  const std::string& home = places_.home;
  const Case cases[] = {
      {"a destination",
       home + "/restored.txt",
       process.Proc() + "/oom_score_adj",
       {score, home + "/restored.txt"},
       14,
       home + "/restored.txt"},
      {"a source",
       home + "/stack-src",
       process.Proc() + "/stack",
       {home + "/stack-src", home + "/out"},
       1,
       home + "/stack-src"},
      {"a directory",
       home + "/p",
       process.Proc(),
       {home + "/p/environ", home + "/out"},
       1,
       home + "/p/environ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::RunInChildAsNobody([&] { Link(c.target, c.link); }));
    std::vector<std::string> command = c.arguments;
    command.insert(command.begin(), KELVARIX_BINARY);
    const testing::ProcessResult run = testing::RunProcess(command);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output;
    EXPECT_NE(run.output.find("KorOpen rc = 5."), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(home + "/out"));
    EXPECT_EQ(ReadFile(process.Proc() + "/oom_score_adj"), before);
    const testing::ProcessResult seen = testing::RunOnATerminal(command);
    EXPECT_EQ(testing::ScreenOf(seen.errors),
              Said("leads into the kernel's own files (proc): a link of nobody's in " + home,
                   c.failedPath) +
                  "\n");
  }
  // Root's own names there: a value the kernel gives afresh at each read
  // is copied, and the check sees that it changed.
  const std::string uuid = "/proc/sys/kernel/random/uuid";
  EXPECT_EQ(testing::RunProcess({KELVARIX_BINARY, uuid, places_.top + "/uuid"}).exitStatus, 100);
  EXPECT_EQ(ReadFile(places_.top + "/uuid").size(), 37u);
  EXPECT_EQ(testing::RunProcess({KELVARIX_BINARY, uuid, places_.top + "/uuid2", "/V"}).exitStatus,
            21);
}

}  // namespace
}  // namespace kelvarix
