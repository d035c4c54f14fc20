// What a power cut leaves on the tests' FUSE medium, as its model
// (tests/fuse_medium_durable.cc) keeps it: a file as its syncs and its
// directory's made it durable, the tree it was mounted with, nothing where a
// sync failed, what was synced while a file was held open. Needs root and
// libfuse3.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/fuse_medium.h"
#include "tests/fuse_medium_fixture.h"
#include "tests/test_support_linux.h"

namespace kelvarix::testing {
namespace {

// ---- What a power cut leaves.

// The file as the medium is mounted with, and as a run stamps it.
const FileTimes kMountedTimes = {{900000000, 100}, {900000001, 200}};
const FileTimes kStampedTimes = {{1000000000, 300}, {1000000001, 400}};
constexpr mode_t kMountedMode = 0604, kCreatedMode = 0600, kStampedMode = 0640;

void PrepareOldFile(const std::string& backing) {
  WriteFile(backing + "/f", "old");
  chmod((backing + "/f").c_str(), kMountedMode);
  SetDosAttrib(backing + "/f", "0x20");
  SetTimesOf(backing + "/f", kMountedTimes);
}

enum class Sync { kNone, kFsync, kFdatasync };

// Writes "new" into `path` (made or emptied), stamps it as a copy is
// stamped (mode, user.DOSATTRIB, times) and syncs it as `sync` says.
void WriteStamped(const std::string& path, Sync sync) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCreatedMode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "new", 3), 3);
  ASSERT_EQ(fchmod(fd, kStampedMode), 0);
  ASSERT_EQ(fsetxattr(fd, "user.DOSATTRIB", "0x21", 4, 0), 0);
  const timespec times[2] = {{kStampedTimes.accessed.seconds, kStampedTimes.accessed.nanoseconds},
                             {kStampedTimes.written.seconds, kStampedTimes.written.nanoseconds}};
  ASSERT_EQ(futimens(fd, times), 0);
  if (sync == Sync::kFsync) {
    ASSERT_EQ(fsync(fd), 0);
  } else if (sync == Sync::kFdatasync) {
    ASSERT_EQ(fdatasync(fd), 0);
  }
  ASSERT_EQ(close(fd), 0);
}

void SyncDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
}

// What the file looks like after the cut.
enum class Look {
  kGone,
  kAsMounted,     // "old", with the attributes it was mounted with
  kAsCreated,     // empty, with the mode it was made with and nothing else
  kNewDataOnly,   // "new", with the mode it was made with and nothing else
  kNewAndStamped  // "new", with the stamp's mode, times and user.DOSATTRIB
};

void ExpectLook(const std::string& path, Look look) {
  struct stat st {};
  const bool there = lstat(path.c_str(), &st) == 0;
  ASSERT_EQ(there, look != Look::kGone) << path;
  if (!there) return;
  const std::string content[] = {"", "old", "", "new", "new"};
  const mode_t mode[] = {0, kMountedMode, kCreatedMode, kCreatedMode, kStampedMode};
  const std::string attrib[] = {"", "0x20", "", "", "0x21"};
  const auto i = static_cast<std::size_t>(look);
  EXPECT_EQ(ReadFile(path), content[i]);
  EXPECT_EQ(st.st_mode & 07777, mode[i]);
  EXPECT_EQ(DosAttrib(path), attrib[i]);
  if (look == Look::kAsMounted) {
    EXPECT_EQ(TimesOf(path), kMountedTimes);
  }
  if (look == Look::kNewAndStamped) {
    EXPECT_EQ(TimesOf(path), kStampedTimes);
  } else {
    EXPECT_NE(TimesOf(path).written.seconds, kStampedTimes.written.seconds);
  }
}

struct CutCase {
  const char* name;
  bool oldFile;         // "f" is on the medium, holding "old", when it is mounted
  const char* checked;  // the file looked at after the cut
  Look look;            // and how it looks then
  const char* after;    // the whole tree after the cut, its paths in order
  std::function<void(const FuseMedium&)> work;  // what the test does before the cut
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class MediumPowerCutTest : public NeedsTheMedium<::testing::TestWithParam<CutCase>> {};

TEST_P(MediumPowerCutTest, LeavesWhatWasMadeDurable) {
  const CutCase& c = GetParam();
  FuseMedium medium({}, [&](const std::string& backing) {
    if (c.oldFile) PrepareOldFile(backing);
  });
  ASSERT_TRUE(medium.mounted()) << medium.why();
  c.work(medium);
  const std::string after = medium.PowerCut();
  ASSERT_FALSE(after.empty()) << medium.why();
  std::string tree;
  for (const std::string& name : TreeContents(after)) tree += (tree.empty() ? "" : " ") + name;
  EXPECT_EQ(tree, c.after);
  ExpectLook(after + "/" + c.checked, c.look);
}

const CutCase kCutCases[] = {
    {"NewFileNeverSynced", false, "f", Look::kGone, "",
     [](const FuseMedium& m) { WriteStamped(m / "f", Sync::kNone); }},
    {"NewFileSyncedButNotItsDirectory", false, "f", Look::kGone, "",
     [](const FuseMedium& m) { WriteStamped(m / "f", Sync::kFsync); }},
    {"NewFileWhoseDirectoryAloneWasSynced", false, "f", Look::kAsCreated, "f",
     [](const FuseMedium& m) {
       WriteStamped(m / "f", Sync::kNone);
       SyncDirectory(m.path());
     }},
    {"NewFileAndItsDirectorySynced", false, "f", Look::kNewAndStamped, "f",
     [](const FuseMedium& m) {
       WriteStamped(m / "f", Sync::kFsync);
       SyncDirectory(m.path());
     }},
    // fdatasync need not write the times, mode and attributes.
    {"NewFileDataSyncedAndItsDirectory", false, "f", Look::kNewDataOnly, "f",
     [](const FuseMedium& m) {
       WriteStamped(m / "f", Sync::kFdatasync);
       SyncDirectory(m.path());
     }},
    {"OldFileRewrittenInPlaceWithoutSync", true, "f", Look::kAsMounted, "f",
     [](const FuseMedium& m) { WriteStamped(m / "f", Sync::kNone); }},
    {"OldFileRewrittenInPlaceAndSynced", true, "f", Look::kNewAndStamped, "f",
     [](const FuseMedium& m) { WriteStamped(m / "f", Sync::kFsync); }},
    {"OldFileRemovedWithoutSync", true, "f", Look::kAsMounted, "f",
     [](const FuseMedium& m) { ASSERT_EQ(unlink((m / "f").c_str()), 0); }},
    {"OldFileRemovedAndItsDirectorySynced", true, "f", Look::kGone, "",
     [](const FuseMedium& m) {
       ASSERT_EQ(unlink((m / "f").c_str()), 0);
       SyncDirectory(m.path());
     }},
    // The backing's file system gives the new file the old one's inode
    // number at once: the old file's durable state is not the new one's.
    {"OldFileRemovedAndANewOneSyncedWithoutDirectorySync", true, "f", Look::kAsMounted, "f",
     [](const FuseMedium& m) {
       ASSERT_EQ(unlink((m / "f").c_str()), 0);
       WriteStamped(m / "g", Sync::kFsync);
     }},
    {"OldFileReplacedByARenameWithoutDirectorySync", true, "f", Look::kAsMounted, "f",
     [](const FuseMedium& m) {
       WriteStamped(m / "f.new", Sync::kFsync);
       ASSERT_EQ(rename((m / "f.new").c_str(), (m / "f").c_str()), 0);
     }},
    {"OldFileReplacedByARenameAndItsDirectorySynced", true, "f", Look::kNewAndStamped, "f",
     [](const FuseMedium& m) {
       WriteStamped(m / "f.new", Sync::kFsync);
       ASSERT_EQ(rename((m / "f.new").c_str(), (m / "f").c_str()), 0);
       SyncDirectory(m.path());
     }},
    {"NewDirectoryWhoseParentWasNotSynced", false, "d/f", Look::kGone, "",
     [](const FuseMedium& m) {
       ASSERT_EQ(mkdir((m / "d").c_str(), 0755), 0);
       WriteStamped(m / "d/f", Sync::kFsync);
       SyncDirectory(m / "d");
     }},
    {"NewDirectoryAndItsParentSynced", false, "d/f", Look::kNewAndStamped, "d d/f",
     [](const FuseMedium& m) {
       ASSERT_EQ(mkdir((m / "d").c_str(), 0755), 0);
       WriteStamped(m / "d/f", Sync::kFsync);
       SyncDirectory(m / "d");
       SyncDirectory(m.path());
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, MediumPowerCutTest, ::testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the medium was mounted with comes back whole from a cut before any
// sync: nested directories with their own modes and times, both names of a
// hard link as one file.
TEST_F(FuseMediumTest, APowerCutLeavesTheMountedTreeWhole) {
  FuseMedium medium({}, [](const std::string& backing) {
    fs::create_directories(backing + "/d/sub");
    PrepareOldFile(backing + "/d");
    ASSERT_EQ(link((backing + "/d/f").c_str(), (backing + "/d/f2").c_str()), 0);
    ASSERT_EQ(chmod((backing + "/d").c_str(), 0750), 0);
    SetTimesOf(backing + "/d", kMountedTimes);
  });
  ASSERT_TRUE(medium.mounted()) << medium.why();
  WriteStamped(medium / "d/f", Sync::kNone);
  const std::string after = medium.PowerCut();
  ASSERT_FALSE(after.empty()) << medium.why();
  // The directory's times first: listing it moves its access time.
  EXPECT_EQ(TimesOf(after + "/d"), kMountedTimes);
  struct stat d {};
  ASSERT_EQ(stat((after + "/d").c_str(), &d), 0);
  EXPECT_EQ(d.st_mode & 07777, 0750u);
  EXPECT_EQ(TreeContents(after), (std::set<std::string>{"d", "d/f", "d/f2", "d/sub"}));
  ExpectLook(after + "/d/f", Look::kAsMounted);
  struct stat f {};
  struct stat f2 {};
  ASSERT_EQ(stat((after + "/d/f").c_str(), &f), 0);
  ASSERT_EQ(stat((after + "/d/f2").c_str(), &f2), 0);
  EXPECT_EQ(f.st_ino, f2.st_ino);
}

// With --fail-fsync every sync answers EIO, is counted, and makes nothing
// durable: after the cut the old file is as mounted and the new one gone.
TEST_F(FuseMediumTest, AFailingSyncMakesNothingDurable) {
  FuseMedium medium({.failFsync = true}, PrepareOldFile);
  ASSERT_TRUE(medium.mounted()) << medium.why();
  const int old = open((medium / "f").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  const int made = open((medium / "g").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int dir = open(medium.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  ASSERT_GE(made, 0);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(write(old, "new", 3), 3);
  ASSERT_EQ(write(made, "new", 3), 3);
  for (const auto& sync :
       std::vector<std::function<int()>>{[&] { return fsync(old); }, [&] { return fdatasync(old); },
                                         [&] { return fsync(made); }, [&] { return fsync(dir); }}) {
    errno = 0;
    EXPECT_EQ(sync(), -1);
    EXPECT_EQ(errno, EIO);
  }
  const SyncCounts counts = medium.Syncs();
  EXPECT_EQ(counts.fsync, 2);
  EXPECT_EQ(counts.fdatasync, 1);
  EXPECT_EQ(counts.fsyncdir, 1);
  close(old);
  close(made);
  close(dir);

  const std::string after = medium.PowerCut();
  ASSERT_FALSE(after.empty()) << medium.why();
  EXPECT_EQ(TreeContents(after), (std::set<std::string>{"f"}));
  ExpectLook(after + "/f", Look::kAsMounted);
}

// The cut comes while a program still holds a file open (as a copy stopped
// at one of its calls would): what was synced is there, and the held file
// is dead from then on.
TEST_F(FuseMediumTest, APowerCutWhileAFileIsHeldOpen) {
  FuseMedium medium;
  ASSERT_TRUE(medium.mounted()) << medium.why();
  const int fd = open((medium / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "synced", 6), 6);
  ASSERT_EQ(fsync(fd), 0);
  SyncDirectory(medium.path());
  ASSERT_EQ(pwrite(fd, "lost", 4, 0), 4);

  const std::string after = medium.PowerCut();
  ASSERT_FALSE(after.empty()) << medium.why();
  EXPECT_EQ(ReadFile(after + "/f"), "synced");
  errno = 0;
  EXPECT_EQ(fsync(fd), -1);
  EXPECT_EQ(errno, ENOTCONN);
  close(fd);
}

}  // namespace
}  // namespace kelvarix::testing
