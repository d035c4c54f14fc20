// The tests' FUSE medium itself (tests/fuse_medium_main.cc): what it stores
// beside what the page cache shows, the syncs it counts, the calls it passes
// through. What a power cut leaves: fuse_medium_power_cut_linux_test.cc.
// Needs root and libfuse3.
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
#include "tests/fuse_medium_fixture.h"
#include "tests/test_support_linux.h"

namespace kelvarix::testing {
namespace {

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

// With longNames, a name longer than the backing allows, of one byte
// repeated, is shown, made, read, given attributes and removed as any
// other, up to FUSE's 1,024 bytes; the backing holds it in its own form. A
// long name of other bytes meets the backing's limit.
TEST_F(FuseMediumTest, ShowsNamesLongerThanTheBackingAllows) {
  FuseMedium medium({.longNames = true});
  ASSERT_TRUE(medium.mounted()) << medium.why();
  const std::string directory(300, 'd'), file = directory + "/" + std::string(1024, 'q');
  ASSERT_EQ(mkdir((medium / directory).c_str(), 0755), 0);
  WriteFile(medium / file, "long");
  SetDosAttrib(medium / file, "0x2");
  EXPECT_EQ(TreeContents(medium.path()), (std::set<std::string>{directory, file}));
  EXPECT_EQ(TreeContents(medium.Stored("")), (std::set<std::string>{"d*300", "d*300/q*1024"}));
  EXPECT_EQ(ReadFile(medium / file), "long");
  EXPECT_EQ(DosAttrib(medium.Stored("d*300/q*1024")), "0x2");
  EXPECT_EQ(
      open((medium / (std::string(300, 'q') + "x")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644),
      -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  ASSERT_EQ(unlink((medium / file).c_str()), 0);
  ASSERT_EQ(rmdir((medium / directory).c_str()), 0);
  EXPECT_EQ(TreeContents(medium.Stored("")), std::set<std::string>{});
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

}  // namespace
}  // namespace kelvarix::testing
