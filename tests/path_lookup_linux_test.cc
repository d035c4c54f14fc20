// The look-up of a path on Linux: a ".." taken while the user moves a
// directory away, and the look-up itself, where no rule applies, against the
// kernel's own. The planted links that root meets: planted_links_linux_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/host_errors.h"
#include "platform/linux/path_lookup.h"
#include "tests/planted_places_linux.h"
#include "tests/test_support_linux.h"
#include "tests/untouched_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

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

// ---- Every step into a directory, judged ----

// A step that someone other than the user running the program could have
// arranged is refused wherever it lies in a path: into another owner's
// directory from an ordinary user's (she may have moved it in, or moved
// hers above it), into any directory of one that others may write and is
// not sticky (anyone may rename what it holds), and a ".." above where the
// look-up started from her directory to another owner's. Beside each, the
// steps that stay open: a user among her own directories, root's sticky
// directory holding hers, root's team directory holding root's.
TEST(PathStepTest, EachStepIntoADirectoryIsJudgedWhereverItLies) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to give directories to other users";
  testing::TempDir dir;
  const std::string top = dir.path().string();
  ASSERT_EQ(chmod(top.c_str(), 0755), 0);
  const auto make = [&](const std::string& name, uid_t owner, mode_t mode) {
    fs::create_directories(top + "/" + name);
    ASSERT_EQ(chown((top + "/" + name).c_str(), owner, owner == 0 ? 0 : testing::kNoGroup), 0);
    ASSERT_EQ(chmod((top + "/" + name).c_str(), mode), 0);
    WriteFile(top + "/" + name + "/file", "x");
  };
  make("hers", testing::kNobody, 0755);
  make("hers/own", testing::kNobody, 0755);
  make("hers/roots", 0, 0755);
  make("open", 0, 0777);
  make("open/any", 0, 0755);
  make("sticky", 0, 01777);
  make("sticky/hers", testing::kNobody, 0755);
  make("team", 0, 02775);
  make("team/roots", 0, 0755);
  const int hers = open((top + "/hers").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int own = open((top + "/hers/own").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int base = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct Case {
    const char* path;
    int from;  // the directory the look-up starts in
    uid_t user;
    StepRule steps;
    std::optional<RefusalKind> refused;
  };
  const Case cases[] = {
      {"hers/roots/file", base, 0, StepRule::kJudged, RefusalKind::kNotEntered},
      {"open/any/file", base, 0, StepRule::kJudged, RefusalKind::kOpenToRenames},
      {"../file", hers, 0, StepRule::kJudged, RefusalKind::kClimbedToAnotherOwner},
      {"hers/own/file", base, 0, StepRule::kJudged, std::nullopt},
      {"sticky/hers/file", base, 0, StepRule::kJudged, std::nullopt},
      {"team/roots/file", base, 0, StepRule::kJudged, std::nullopt},
      {"../file", own, 0, StepRule::kJudged, std::nullopt},
      {"hers/../hers/own/../roots/file", base, 0, StepRule::kJudged, RefusalKind::kNotEntered},
      // Where the look-up acts on nothing it reaches, its steps go unjudged.
      {"hers/roots/file", base, 0, StepRule::kUnjudged, std::nullopt},
      // Her own directories bind nothing when she runs the program herself;
      // what others may rename in binds her too.
      {"hers/roots/file", base, testing::kNobody, StepRule::kJudged, std::nullopt},
      {"open/any/file", base, testing::kNobody, StepRule::kJudged, RefusalKind::kOpenToRenames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " as user " + std::to_string(c.user));
    const PathLookup lookup(root, c.user);
    Found found;
    std::optional<Refusal> why;
    const KorRc rc = lookup.Find(c.from, c.path, true, &found, &why, {}, c.steps);
    if (!c.refused) {
      ASSERT_EQ(rc, kNoError);
      EXPECT_EQ(found.name(), "file");
      continue;
    }
    EXPECT_EQ(rc, kErrorAccessDenied);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->kind, *c.refused);
  }
  for (const int fd : {hers, own, base, root}) close(fd);
}

// The look-up itself refuses what a user's link led it to at its end, not
// only the caller that opens it afterwards: her link in her directory to
// root's file, to a file of the kernel's or to a device node, hers though
// it is, gives 5 there, with why; to her own file it ends there.
TEST(PathEndTest, ALinksTextThatEndsTheLookUpIsJudgedThere) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to own the files by other users";
  testing::TempDir dir;
  const std::string top = dir.path().string();
  ASSERT_EQ(chmod(top.c_str(), 0755), 0);
  fs::create_directory(top + "/hers");
  ASSERT_EQ(chown((top + "/hers").c_str(), testing::kNobody, testing::kNoGroup), 0);
  WriteFile(top + "/roots", "root's file");
  // A device node of hers (root made it for her): hers, and still nothing a
  // link of hers may lead root to.
  ASSERT_EQ(mknod((top + "/hers/device").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(chown((top + "/hers/device").c_str(), testing::kNobody, testing::kNoGroup), 0);
  ASSERT_TRUE(testing::RunInChildAsNobody([&] {
    WriteFile(top + "/hers/own", "her file");
    Link(top + "/roots", top + "/hers/to-roots");
    Link("own", top + "/hers/to-own");
    Link("/proc/self/status", top + "/hers/to-kernels");
    Link("device", top + "/hers/to-device");
  }));
  const int base = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const PathLookup lookup(root, 0);
  struct Case {
    const char* path;
    bool followLast;
    std::optional<RefusalKind> refused;
  };
  const Case cases[] = {
      {"hers/to-roots", true, RefusalKind::kLinkLedElsewhere},
      {"hers/to-kernels", true, RefusalKind::kLinkLedElsewhere},
      {"hers/to-device", true, RefusalKind::kKernelFiles},
      {"hers/to-own", true, std::nullopt},
      {"hers/to-roots", false, std::nullopt},  // the link itself, not followed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.followLast ? ", followed" : ", left"));
    Found found;
    std::optional<Refusal> why;
    const KorRc rc = lookup.Find(base, c.path, c.followLast, &found, &why);
    if (!c.refused) {
      EXPECT_EQ(rc, kNoError);
      continue;
    }
    EXPECT_EQ(rc, kErrorAccessDenied);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->kind, *c.refused);
  }
  close(base);
  close(root);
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
    // From chain1 the way to a/b/file passes four links: chain1, chain2, chain3 and then rel,
    // which is met as a directory on the way.
    Link("rel/file", top + "/chain3");
    Link("chain3", top + "/chain2");
    Link("chain2", top + "/chain1");
    Link("nothing", top + "/dangling");
    Link("loop2", top + "/loop1");
    Link("loop1", top + "/loop2");
    // 40 links in a row end at a/x; one more is one too many.
    Link("a/x", top + "/hop0");
    // Counting itself and hop0, hop39 passes 40 links and hop40 passes 41, so the two paths in the
    // test stand on either side of the limit.
    for (int i = 1; i <= 40; ++i) {
      Link("hop" + std::to_string(i - 1), top + "/hop" + std::to_string(i));
    }
    // O_PATH gives a handle that serves as a starting point for look-ups and cannot be read from.
    // TearDown closes both.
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

// The kernel's answer is the expected value: each path is looked up by fstatat and by Find, and
// both must reach the same file or fail in a matching way.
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
    // For a missing file the look-up may fail, as with a/missing/x, or succeed with a directory
    // and a name that is not there, as a dangling link allows. The second kind goes on to the
    // comparison below, where fstatat must give ENOENT again.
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
    // No link is followed here, so the name found must already be the end of the way. Were it
    // still a link, its own inode would be compared and would differ.
    const int ourError =
        fstatat(found.directory(), found.name().c_str(), &ours, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                          : errno;
    EXPECT_EQ(ourError, kernelError);
    if (kernelError == 0) {
      // Inode numbers are unique only within one device, so both must agree.
      EXPECT_EQ(ours.st_ino, kernel.st_ino);
      EXPECT_EQ(ours.st_dev, kernel.st_dev);
    }
  }
}

// Without following the last name, a link there is the link itself.
TEST_F(PathLookupTest, TheLastNameIsLeftAsItIsWhenAsked) {
  const PathLookup lookup(root_, geteuid());
  Found found;
  // Only the last name is left alone: "a/.." before it is still walked, and the result is the name
  // rel in the top directory.
  ASSERT_EQ(lookup.Find(base_, "a/../rel", false, &found), kNoError);
  struct stat st {};
  ASSERT_EQ(fstatat(found.directory(), found.name().c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(found.name(), "rel");
}

}  // namespace
}  // namespace kelvarix
