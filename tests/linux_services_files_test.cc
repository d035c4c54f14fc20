// Opening, reading and writing through the Linux layer: access times left
// alone, another user's file, what each open action creates or empties, a
// full disk, reads in whole chunks, holes passed where neither file holds
// data, and a reopen past the page cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/linux_services.h"
#include "tests/linux_services_fixture.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunUnprivileged;
using testing::WriteFile;

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : saved_(umask(mask)) {}
  ~UmaskGuard() { umask(saved_); }

 private:
  mode_t saved_;
};

// ---- Opening, reading and writing ----

TEST_F(LinuxServicesTest, ReadingLeavesTheAccessTimeAlone) {
  // An access time older than the modification time: a plain read updates it
  // under relatime.
  const timespec accessed{1500000000, 111}, modified{1600000000, 222};
  for (const std::string name : {"control", "file"}) {
    WriteFile(start_ / name, std::string(5000, 'x'));
    SetTimes(start_ / name, accessed, modified);
  }
  std::ifstream plain(start_ / "control", std::ios::binary);
  std::string ignored(100, '\0');
  plain.read(ignored.data(), 100);
  if (Exact(StatOf(start_ / "control").st_atim) == Exact(accessed)) {
    GTEST_SKIP() << "this file system does not update access times on reading";
  }

  std::vector<std::uint32_t> counts;
  EXPECT_EQ(ReadInChunks("file", 4096, &counts), std::string(5000, 'x'));
  EXPECT_EQ(Exact(StatOf(start_ / "file").st_atim), Exact(accessed));
}

TEST_F(LinuxServicesTest, AnotherUsersFileIsReadUnlessItsModeForbids) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to own a file that nobody reads";
  // nobody may not read with O_NOATIME a file it does not own; it still reads.
  fs::permissions(start_.path(),
                  fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
  WriteFile(start_ / "public", "readable");
  WriteFile(start_ / "private", "secret");
  chmod((start_ / "public").c_str(), 0644);
  chmod((start_ / "private").c_str(), 0600);

  struct Results {
    KorRc publicOpen = KorRc{99}, privateOpen = KorRc{99};
    char contents[16] = {};
  };
  const std::string dir = start_.path();
  const auto results = RunUnprivileged<Results>([&](Results& r) {
    LinuxServices layer(dir, dir);
    Services& services = layer;
    FileHandle handle{};
    ActionTaken actionTaken = ActionTaken::kNone;
    std::uint32_t got = 0;
    r.publicOpen = services.KorOpen("public", &handle, &actionTaken, 0, 0,
                                    OpenAction::kOpenIfExists, kReadDenyNone, nullptr);
    if (r.publicOpen == kNoError) services.KorRead(handle, r.contents, 15, &got);
    r.privateOpen = services.KorOpen("private", &handle, &actionTaken, 0, 0,
                                     OpenAction::kOpenIfExists, kReadDenyNone, nullptr);
  });
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(results->publicOpen, kNoError);
  EXPECT_STREQ(results->contents, "readable");
  EXPECT_EQ(results->privateOpen, kErrorAccessDenied);
}

TEST_F(LinuxServicesTest, OpenIfExistsReportsThatTheFileExisted) {
  WriteFile(start_ / "f", "contents");
  FileHandle handle{};
  ActionTaken actionTaken = ActionTaken::kNone;
  ASSERT_EQ(services_.KorOpen("f", &handle, &actionTaken, 0, 0, OpenAction::kOpenIfExists,
                              kReadDenyNone, nullptr),
            kNoError);
  EXPECT_EQ(actionTaken, ActionTaken::kExisted);
  EXPECT_EQ(services_.KorClose(handle), kNoError);
}

TEST_F(LinuxServicesTest, CreateOrReplaceCreatesAnOwnerOnlyFile) {
  const UmaskGuard mask(002);
  FileHandle handle{};
  ActionTaken actionTaken = ActionTaken::kNone;
  std::uint32_t written = 0;
  ASSERT_EQ(OpenToReplace("new", &handle, &actionTaken), kNoError);
  EXPECT_EQ(actionTaken, ActionTaken::kCreated);
  EXPECT_EQ(services_.KorWrite(handle, "data", 4, &written), kNoError);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  EXPECT_EQ(ReadFile(start_ / "new"), "data");
  EXPECT_EQ(ModeOf(start_ / "new"), 0600u);
}

// Emptied, the file is owner-only until its status is set: nobody else
// opens it while it holds a part of its new content.
TEST_F(LinuxServicesTest, CreateOrReplaceEmptiesAnExistingFileInPlaceOwnerOnly) {
  WriteFile(start_ / "old", "old and long contents");
  chmod((start_ / "old").c_str(), 0604);
  const struct stat before = StatOf(start_ / "old");
  FileHandle handle{};
  ActionTaken actionTaken = ActionTaken::kNone;
  std::uint32_t written = 0;
  ASSERT_EQ(OpenToReplace("old", &handle, &actionTaken), kNoError);
  EXPECT_EQ(actionTaken, ActionTaken::kReplaced);
  EXPECT_EQ(fs::file_size(start_ / "old"), 0u);
  EXPECT_EQ(services_.KorWrite(handle, "new", 3, &written), kNoError);
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  EXPECT_EQ(ReadFile(start_ / "old"), "new");
  const struct stat after = StatOf(start_ / "old");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, (before.st_mode & ~07777u) | 0600u);
}

TEST_F(LinuxServicesTest, CreateOrReplaceDoesNotCreateThroughADanglingLink) {
  const std::string target = start_ / "target";
  fs::create_symlink(target, start_.path() / "link");
  FileHandle handle{};
  ActionTaken actionTaken = ActionTaken::kNone;
  EXPECT_EQ(OpenToReplace("link", &handle, &actionTaken), kErrorAccessDenied);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_TRUE(fs::is_symlink(start_.path() / "link"));
}

TEST_F(LinuxServicesTest, AWriteToAFullDiskSucceedsWithTheBytesStored) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TmpfsMount mount("size=64k");
  ASSERT_TRUE(mount.mounted());
  const std::string data = testing::PatternBytes(256 * 1024, 3);
  FileHandle handle{};
  ActionTaken actionTaken = ActionTaken::kNone;
  std::uint32_t written = 0, more = 99;
  ASSERT_EQ(OpenToReplace(mount / "full", &handle, &actionTaken), kNoError);
  EXPECT_EQ(
      services_.KorWrite(handle, data.data(), static_cast<std::uint32_t>(data.size()), &written),
      kNoError);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, data.size());
  // Nothing more fits: a write that reaches the next 64 KiB boundary stores
  // nothing of its own; one that does not is kept, and the zero-length write
  // that ends a copy then fails, as does the close.
  EXPECT_EQ(services_.KorWrite(handle, data.data(), 70000, &more), kNoError);
  EXPECT_EQ(more, 0u);
  EXPECT_EQ(services_.KorWrite(handle, data.data(), 4096, &more), kNoError);
  EXPECT_EQ(more, 4096u);
  EXPECT_EQ(services_.KorWrite(handle, data.data(), 0, &more), kErrorDiskFull);
  EXPECT_EQ(services_.KorClose(handle), kErrorDiskFull);
  EXPECT_EQ(ReadFile(mount / "full"), data.substr(0, written));
}

TEST_F(LinuxServicesTest, ReadsFewerBytesOnlyAtTheEndOfTheFile) {
  constexpr std::uint32_t kChunk = 4096;
  const std::string data = testing::PatternBytes(2 * kChunk + kChunk / 2, 5);
  WriteFile(start_ / "f", data);
  std::vector<std::uint32_t> counts;
  EXPECT_EQ(ReadInChunks("f", kChunk, &counts), data);
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{kChunk, kChunk, kChunk / 2, 0}));
}

TEST_F(LinuxServicesTest, ReadsWholeChunksFromAFileThatTheKernelDeliversInPieces) {
  // The symbol table is a regular file that the kernel hands out a page or
  // so per read.
  const std::string path = "/proc/kallsyms";
  constexpr std::uint32_t kChunk = 64 * 1024;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << path << " is not available";
  std::vector<char> probe(kChunk);
  const ssize_t first = read(fd, probe.data(), kChunk);
  close(fd);
  if (first <= 0 || first == kChunk) GTEST_SKIP() << path << " is not delivered in pieces";

  std::vector<std::uint32_t> counts;
  const std::string contents = ReadInChunks(path, kChunk, &counts);
  ASSERT_GE(counts.size(), 3u);
  EXPECT_EQ(contents, ReadFile(path));
  for (std::size_t i = 0; i + 2 < counts.size(); ++i) EXPECT_EQ(counts[i], kChunk) << i;
  EXPECT_EQ(counts.back(), 0u);
}

// A range where neither file holds data is passed in one call: a reader
// and the writer of a new file pass the source's hole up to its next data,
// and the file gets its size with its last bytes; two readers pass the
// shorter of their holes. Where either holds data, or the two stand at
// different positions, nothing moves: the next read starts where it would.
TEST_F(LinuxServicesTest, PassHolesPassesWhereNeitherFileHoldsData) {
  constexpr std::uint32_t kBlock = 4096;
  constexpr off_t kMiB = off_t{1} << 20;
  const std::string head = testing::PatternBytes(kBlock, 3),
                    tail = testing::PatternBytes(kBlock, 4);
  const auto make = [&](const std::string& name, off_t tailAt) {
    const int fd = open((start_ / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_EQ(pwrite(fd, head.data(), kBlock, 0), kBlock);
    EXPECT_EQ(pwrite(fd, tail.data(), kBlock, tailAt), kBlock);
    close(fd);
  };
  make("sparse", 8 * kMiB);
  make("shorter", 4 * kMiB);
  if (StatOf(start_ / "sparse").st_blocks * 512 > 4 * kBlock) {
    GTEST_SKIP() << "this file system keeps no holes";
  }
  FileHandle in{}, out{}, other{};
  ActionTaken actionTaken = ActionTaken::kNone;
  std::uint32_t got = 0, stored = 0;
  std::uint64_t passed = 99;
  std::string buffer(kBlock, '\0');
  ASSERT_EQ(OpenToRead("sparse", &in), kNoError);
  ASSERT_EQ(OpenToReplace("copy", &out, &actionTaken), kNoError);
  ASSERT_EQ(services_.KorRead(in, buffer.data(), kBlock, &got), kNoError);
  EXPECT_EQ(services_.KorPassHoles(in, out, &passed), kErrorInvalidParameter);
  EXPECT_EQ(passed, 0u) << "passed from different positions";
  ASSERT_EQ(services_.KorWrite(out, buffer.data(), kBlock, &stored), kNoError);
  EXPECT_EQ(services_.KorPassHoles(in, out, &passed), kNoError);
  EXPECT_EQ(passed, std::uint64_t{8 * kMiB - kBlock});
  EXPECT_EQ(services_.KorPassHoles(in, out, &passed), kNoError);
  EXPECT_EQ(passed, 0u) << "passed data";
  ASSERT_EQ(services_.KorRead(in, buffer.data(), kBlock, &got), kNoError);
  EXPECT_TRUE(buffer == tail);
  ASSERT_EQ(services_.KorWrite(out, buffer.data(), kBlock, &stored), kNoError);
  EXPECT_EQ(services_.KorClose(out), kNoError);
  EXPECT_TRUE(ReadFile(start_ / "copy") == ReadFile(start_ / "sparse"));
  EXPECT_LE(StatOf(start_ / "copy").st_blocks * 512, 4 * kBlock) << "the hole was written";

  ASSERT_EQ(services_.KorSetFilePtr(in, kBlock, SeekFrom::kBeginning, &got), kNoError);
  ASSERT_EQ(OpenToRead("shorter", &other), kNoError);
  ASSERT_EQ(services_.KorSetFilePtr(other, kBlock, SeekFrom::kBeginning, &got), kNoError);
  EXPECT_EQ(services_.KorPassHoles(in, other, &passed), kNoError);
  EXPECT_EQ(passed, std::uint64_t{4 * kMiB - kBlock});
  EXPECT_EQ(services_.KorPassHoles(in, other, &passed), kNoError);
  EXPECT_EQ(passed, 0u) << "passed the data of one";
  ASSERT_EQ(services_.KorRead(other, buffer.data(), kBlock, &got), kNoError);
  EXPECT_TRUE(buffer == tail);
  EXPECT_EQ(services_.KorClose(other), kNoError);
  EXPECT_EQ(services_.KorClose(in), kNoError);
}

// Whether a descriptor of this process with O_DIRECT has `path` open.
bool OpenPastTheCacheHere(const std::string& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) != fs::path(path)) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    unsigned long flags = 0;
    while (info >> key) {
      if (key == "flags:") info >> std::oct >> flags;
    }
    if ((flags & O_DIRECT) != 0) return true;
  }
  return false;
}

// A reopen past the cache reads what the medium holds (O_DIRECT where the
// file system takes it) in the pieces it is asked for, the last one short
// and then nothing; the blocks it reads into begin on a page and hold
// zeros when they are given.
TEST_F(LinuxServicesTest, AReopenPastTheCacheReadsTheFileWholeInAlignedPieces) {
  constexpr std::uint32_t kPiece = 1 << 20;
  const std::string bytes = testing::PatternBytes(3 * kPiece + 1000, 5);
  WriteFile(start_ / "copy", bytes);
  FileHandle file{}, past{};
  void* block = nullptr;
  ASSERT_EQ(OpenToRead("copy", &file), kNoError);
  ASSERT_EQ(services_.KorFlush(file), kNoError);
  ASSERT_EQ(
      services_.KorReopen(file, &past, OpenAction::kOpenIfExists, kReadDenyNone.PastTheCache()),
      kNoError);
  ASSERT_EQ(services_.KorAllocMem(&block, kPiece, MemoryUse::kCommittedReadWrite), kNoError);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 4096, 0u);
  const auto* piece = static_cast<const char*>(block);
  EXPECT_EQ(std::string(piece, kPiece), std::string(kPiece, '\0'));
  EXPECT_TRUE(OpenPastTheCacheHere(start_ / "copy"));
  std::string read;
  std::vector<std::uint32_t> counts;
  for (std::uint32_t got = 1; got != 0;) {
    ASSERT_EQ(services_.KorRead(past, block, kPiece, &got), kNoError);
    read.append(piece, got);
    counts.push_back(got);
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{kPiece, kPiece, kPiece, 1000, 0}));
  EXPECT_TRUE(read == bytes);
  EXPECT_EQ(
      services_.KorReopen(file, &past, OpenAction::kOpenIfExists, kWriteDenyAll.PastTheCache()),
      kErrorInvalidParameter);
  EXPECT_EQ(services_.KorFreeMem(block), kNoError);
  EXPECT_EQ(services_.KorClose(past), kNoError);
  EXPECT_EQ(services_.KorClose(file), kNoError);
}

}  // namespace
}  // namespace kelvarix
