// The tests' FUSE medium itself (tests/fuse_medium_main.cc): what it stores
// beside what the page cache shows, the syncs it counts, the calls it passes
// through, and what a power cut leaves. Needs root and libfuse3.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fuse_medium.h"
#include "tests/test_support_linux.h"

namespace kelvarix::testing {
namespace {

// Skips where the medium cannot run; where it can, a medium that does not
// mount fails the test (each test asserts mounted()).
template <typename Base>
class NeedsTheMedium : public Base {
 protected:
  void SetUp() override {
    const std::string why = FuseMedium::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};
using FuseMediumTest = NeedsTheMedium<::testing::Test>;

void WriteInChunks(const std::string& path, const std::string& content, std::size_t chunk) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (std::size_t at = 0; at < content.size(); at += chunk) {
    const std::size_t size = std::min(chunk, content.size() - at);
    ASSERT_EQ(write(fd, content.data() + at, size), static_cast<ssize_t>(size));
  }
  ASSERT_EQ(close(fd), 0);
}

std::string ReadAll(int fd) {
  std::string content;
  // Aligned for O_DIRECT, whose buffers and sizes go to the medium as they are.
  constexpr std::size_t kBlock = 1 << 16;
  std::unique_ptr<char, decltype(&std::free)> buffer(
      static_cast<char*>(std::aligned_alloc(4096, kBlock)), &std::free);
  for (;;) {
    const ssize_t n = pread(fd, buffer.get(), kBlock, static_cast<off_t>(content.size()));
    if (n < 0) throw std::runtime_error("read failed");
    if (n == 0) return content;
    content.append(buffer.get(), static_cast<std::size_t>(n));
  }
}

std::string ReadPastTheCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no O_DIRECT open of " + path);
  const std::string content = ReadAll(fd);
  close(fd);
  return content;
}

// As a verifying copy reads its copy again: flushed, its cached pages
// dropped, read anew.
std::string ReadAfterDroppingTheCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
    throw std::runtime_error("cannot flush and drop " + path);
  }
  const std::string content = ReadAll(fd);
  close(fd);
  return content;
}

struct StoreCase {
  const char* name;
  bool wrongWrites;
  std::size_t size;
  std::size_t chunk;  // the size of each write
};

void PrintTo(const StoreCase& c, std::ostream* os) {
  *os << c.name;
}

class MediumStoreTest : public NeedsTheMedium<::testing::TestWithParam<StoreCase>> {};

// What the program wrote comes back through a new descriptor from the page
// cache; a read past the cache gets what the medium stored: the same on a
// good medium, and with --wrong-writes the bytes with the first of each
// write the kernel sent it inverted (the kernel, caching the writes,
// decides where those fall: at least at the start of the file).
TEST_P(MediumStoreTest, APastTheCacheReadSeesWhatTheMediumStored) {
  const StoreCase& c = GetParam();
  FuseMedium medium({.wrongWrites = c.wrongWrites});
  ASSERT_TRUE(medium.mounted()) << medium.why();
  const std::string written = PatternBytes(c.size, 7);
  WriteInChunks(medium / "f", written, c.chunk);

  EXPECT_EQ(ReadFile(medium / "f"), written);
  const std::string stored = ReadFile(medium.Stored("f"));
  ASSERT_EQ(stored.size(), written.size());
  EXPECT_EQ(ReadPastTheCache(medium / "f"), stored);
  EXPECT_EQ(ReadAfterDroppingTheCache(medium / "f"), stored);
  if (!c.wrongWrites) {
    EXPECT_EQ(stored, written);
    return;
  }
  EXPECT_EQ(stored[0], static_cast<char>(written[0] ^ 0xFF));
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (stored[i] != written[i]) {
      ASSERT_EQ(stored[i], static_cast<char>(written[i] ^ 0xFF)) << "at " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MediumStoreTest,
                         ::testing::Values(StoreCase{"GoodMediumSmallFile", false, 14, 14},
                                           StoreCase{"GoodMediumChunkedCopy", false, 200000, 65535},
                                           StoreCase{"WrongWritesSmallFile", true, 14, 14},
                                           StoreCase{"WrongWritesChunkedCopy", true, 200000,
                                                     65535}),
                         [](const auto& info) { return std::string(info.param.name); });

// The counts are up to date when each sync returns: each call adds one to
// its own kind, a directory's fdatasync counting as its fsync.
TEST_F(FuseMediumTest, CountsEachSyncAsItIsAnswered) {
  FuseMedium medium;
  ASSERT_TRUE(medium.mounted()) << medium.why();
  const auto counts = [&] {
    const SyncCounts c = medium.Syncs();
    return std::vector<long>{c.fsync, c.fdatasync, c.fsyncdir};
  };
  EXPECT_EQ(counts(), (std::vector<long>{0, 0, 0}));
  const int file = open((medium / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int dir = open(medium.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_GE(dir, 0);
  const struct {
    std::function<int()> sync;
    std::vector<long> after;
  } steps[] = {
      {[&] { return fsync(file); }, {1, 0, 0}},     {[&] { return fsync(file); }, {2, 0, 0}},
      {[&] { return fdatasync(file); }, {2, 1, 0}}, {[&] { return fsync(dir); }, {2, 1, 1}},
      {[&] { return fdatasync(dir); }, {2, 1, 2}},
  };
  for (const auto& step : steps) {
    ASSERT_EQ(step.sync(), 0);
    EXPECT_EQ(counts(), step.after);
  }
  close(file);
  close(dir);
}

// The calls the tool and the tests make reach the backing as made.
TEST_F(FuseMediumTest, PassesTheCallsThroughToTheBacking) {
  FuseMedium medium;
  ASSERT_TRUE(medium.mounted()) << medium.why();
  const std::string f = medium / "f";
  int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), -1);
  EXPECT_EQ(errno, EEXIST);

  // A sparse file: its hole is reported by SEEK_DATA and SEEK_HOLE as the
  // backing has it, once the data has reached the backing.
  constexpr off_t kMiB = 1 << 20;
  ASSERT_EQ(ftruncate(fd, 2 * kMiB), 0);
  ASSERT_EQ(pwrite(fd, "data", 4, kMiB), 4);
  ASSERT_EQ(fsync(fd), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_DATA), kMiB);
  const int stored = open(medium.Stored("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stored, 0);
  EXPECT_EQ(lseek(fd, kMiB, SEEK_HOLE), lseek(stored, kMiB, SEEK_HOLE));
  EXPECT_LT(lseek(fd, kMiB, SEEK_HOLE), 2 * kMiB);
  close(stored);
  struct stat st {};
  ASSERT_EQ(stat(medium.Stored("f").c_str(), &st), 0);
  const blkcnt_t blocks = st.st_blocks;
  ASSERT_EQ(fallocate(fd, 0, 0, 8192), 0);
  ASSERT_EQ(stat(medium.Stored("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_blocks, blocks + 16);  // 8 KiB in 512-byte blocks
  ASSERT_EQ(close(fd), 0);

  SetDosAttrib(f, "0x21");
  EXPECT_EQ(DosAttrib(medium.Stored("f")), "0x21");
  char names[64];
  EXPECT_EQ(listxattr(f.c_str(), names, sizeof names), 15);  // "user.DOSATTRIB" and its NUL
  ASSERT_EQ(removexattr(f.c_str(), "user.DOSATTRIB"), 0);
  EXPECT_EQ(DosAttrib(medium.Stored("f")), "");
  ASSERT_EQ(chmod(f.c_str(), 0604), 0);
  SetTimesOf(f, {{900000000, 5}, {900000001, 6}});
  ASSERT_EQ(truncate(f.c_str(), 10), 0);
  SetTimesOf(f, {{900000000, 5}, {900000001, 6}});
  ASSERT_EQ(stat(medium.Stored("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(TimesOf(medium.Stored("f")), (FileTimes{{900000000, 5}, {900000001, 6}}));

  ASSERT_EQ(mkdir((medium / "d").c_str(), 0755), 0);
  ASSERT_EQ(rename(f.c_str(), (medium / "d/g").c_str()), 0);
  ASSERT_EQ(link((medium / "d/g").c_str(), (medium / "h").c_str()), 0);
  EXPECT_EQ(TreeContents(medium.path()), (std::set<std::string>{"d", "d/g", "h"}));
  EXPECT_EQ(TreeContents(medium.Stored("")), (std::set<std::string>{"d", "d/g", "h"}));
  ASSERT_EQ(unlink((medium / "d/g").c_str()), 0);
  ASSERT_EQ(rmdir((medium / "d").c_str()), 0);
  EXPECT_EQ(TreeContents(medium.Stored("")), (std::set<std::string>{"h"}));

  struct statvfs mounted {};
  struct statvfs backing {};
  ASSERT_EQ(statvfs(medium.path().c_str(), &mounted), 0);
  ASSERT_EQ(statvfs(medium.Stored("").c_str(), &backing), 0);
  EXPECT_EQ(mounted.f_blocks * mounted.f_frsize, backing.f_blocks * backing.f_frsize);
}

// Another user reaches the mount, and the kernel checks her permissions by
// the modes the medium shows: what she makes is hers, root's file is not
// hers to write.
TEST_F(FuseMediumTest, AnotherUserMeetsThePermissionsOfADisk) {
  FuseMedium medium({}, [](const std::string& backing) {
    WriteFile(backing + "/roots", "root's");
    fs::create_directory(backing + "/shared");
    fs::permissions(backing + "/shared", fs::perms::all);
  });
  ASSERT_TRUE(medium.mounted()) << medium.why();
  struct Results {
    int made = -1;
    int writeRoots = -1;
  };
  const auto results = RunUnprivileged<Results>([&](Results& r) {
    const int fd = open((medium / "shared/hers").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    r.made = fd >= 0 ? 0 : errno;
    if (fd >= 0) close(fd);
    r.writeRoots = open((medium / "roots").c_str(), O_WRONLY | O_CLOEXEC) >= 0 ? 0 : errno;
  });
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(results->made, 0);
  EXPECT_EQ(results->writeRoots, EACCES);
  struct stat st {};
  ASSERT_EQ(stat(medium.Stored("shared/hers").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNoGroup);
}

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
