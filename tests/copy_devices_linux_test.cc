// The verification (/V) against real devices: file systems made on loop
// devices, whose reads the kernel counts. The copy is read back from the
// device itself on every file system, and every read past the cache
// begins where the device takes one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/option_flags.h"
#include "core/result_codes.h"
#include "tests/copy_fixture.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace t = testing;

// The device holds what the copy is compared with: during /V it reads at
// least the whole copy, on btrfs too, which serves a read past the cache
// from the pages it holds where it can (the copy's own, just written, and
// a read into pages never touched). A small copy and one of several
// pieces; ext4 and XFS beside it, which read the device either way.
TEST(CopyDeviceTest, TheVerificationReadsTheWholeCopyFromItsDevice) {
  t::TempDir dir;
  for (const char* type : {"btrfs", "ext4", "xfs"}) {
    SCOPED_TRACE(type);
    const t::LoopMount loop(type, 300);
    if (!loop.mounted()) GTEST_SKIP() << loop.why();
    for (const std::size_t size : {std::size_t{4097}, std::size_t{4} << 20}) {
      SCOPED_TRACE(size);
      const std::string source = dir / ("source-" + std::to_string(size));
      t::WriteFile(source, t::PatternBytes(size, 9));
      const std::string copy = loop / ("copy-" + std::to_string(size));
      const std::uint64_t before = loop.BytesRead();
      const t::ProcessResult run = t::RunProcess({KELVARIX_BINARY, source, copy, "/V"});
      const std::uint64_t read = loop.BytesRead() - before;
      EXPECT_EQ(run.exitStatus, 100) << run.output;
      EXPECT_GE(read, size) << "the device read " << read << " bytes";
    }
  }
}

// A source on an ext4 of 1 KiB blocks has holes that end on any 1 KiB; a
// device of 4096-byte sectors refuses a read past the cache that begins
// there. This source's hole ends at 69 KiB, and the zeros after it fill
// a whole chunk, which the copy in chunks leaves a hole: the two holes'
// shorter one, the source's, ends off the device's sectors, and the copy
// is read on from the sector before its end. Either way of copying, 100.
TEST(CopyDeviceTest, AHoleThatEndsOffTheDevicesSectorsIsReadFromTheSectorBefore) {
  const t::LoopMount small("ext4", 64, {0, {"-b", "1024"}});
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const t::LoopMount large("ext4", 64, {4096, {}});
  if (!large.mounted()) GTEST_SKIP() << large.why();
  const std::string source = small / "sparse";
  {
    const int fd = open(source.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string zeros(200704 - 70656, '\0'), data = t::PatternBytes(65536, 2);
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 70656), ssize_t(zeros.size()));
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 200704), ssize_t(data.size()));
    close(fd);
  }
  const int probe = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(lseek(probe, 0, SEEK_DATA), 70656) << "the hole ends on a 1 KiB block";
  close(probe);
  for (const CopyMethod method : {CopyMethod::kKernel, CopyMethod::kChunks}) {
    SCOPED_TRACE(NameOf(method));
    const auto host = t::MakeHost(large / "");
    FaultServices services(*host);
    UseMethod(services, method);
    StringConsole console;
    Context ctx(services, console);
    const std::string copy = large / (std::string("copy-") + NameOf(method));
    EXPECT_EQ(CopyInUseFile(ctx, source, copy, OPT_VERIFY), kResultCopied);
    EXPECT_EQ(t::ReadFile(copy), t::ReadFile(source));
  }
}

// The same two files in the layer itself: passing their holes stops at the
// device's sector before the source's hole ends, so the next read past the
// cache begins where the device takes one, and both read on alike. (This
// kernel takes a read past the cache that begins inside a hole; it refuses
// one that begins off a sector inside data.)
TEST(CopyDeviceTest, APassOverHolesEndsWhereTheCopysDeviceTakesARead) {
  const t::LoopMount small("ext4", 64, {0, {"-b", "1024"}});
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const t::LoopMount large("ext4", 64, {4096, {}});
  if (!large.mounted()) GTEST_SKIP() << large.why();
  const std::string data = t::PatternBytes(65536, 2);
  const auto make = [&](const std::string& path, off_t zerosAt) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    const std::string zeros(static_cast<std::size_t>(200704 - zerosAt), '\0');
    if (!zeros.empty()) {
      EXPECT_EQ(pwrite(fd, zeros.data(), zeros.size(), zerosAt), ssize_t(zeros.size()));
    }
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), 200704), ssize_t(data.size()));
    fsync(fd);
    close(fd);
  };
  make(small / "source", 70656);
  make(large / "copy", 200704);
  const auto host = t::MakeHost(large / "");
  ActionTaken taken = ActionTaken::kNone;
  FileHandle source{}, copy{}, pastTheCache{};
  ASSERT_EQ(host->KorOpen(small / "source", &source, &taken, 0, 0, OpenAction::kOpenIfExists,
                          OpenMode::Reading(Sharing::kDenyNone), nullptr),
            kNoError);
  ASSERT_EQ(host->KorOpen(large / "copy", &copy, &taken, 0, 0, OpenAction::kOpenIfExists,
                          OpenMode::Reading(Sharing::kDenyNone), nullptr),
            kNoError);
  ASSERT_EQ(host->KorReopen(copy, &pastTheCache, OpenAction::kOpenIfExists,
                            OpenMode::Reading(Sharing::kDenyNone).PastTheCache()),
            kNoError);
  std::uint64_t passed = 0;
  ASSERT_EQ(host->KorPassHoles(source, pastTheCache, &passed), kNoError);
  EXPECT_EQ(passed, 69632u) << "the source's hole ends at 70656";
  void* ours = nullptr;
  void* theirs = nullptr;
  ASSERT_EQ(host->KorAllocMem(&ours, 1u << 19, MemoryUse::kCommittedReadWrite), kNoError);
  ASSERT_EQ(host->KorAllocMem(&theirs, 1u << 19, MemoryUse::kCommittedReadWrite), kNoError);
  std::uint32_t got = 0, gotCopy = 0;
  EXPECT_EQ(host->KorRead(source, ours, 1u << 19, &got), kNoError);
  EXPECT_EQ(host->KorRead(pastTheCache, theirs, 1u << 19, &gotCopy), kNoError);
  EXPECT_EQ(got, 266240u - 69632u);
  EXPECT_EQ(gotCopy, got);
  EXPECT_EQ(std::memcmp(ours, theirs, got), 0);
  for (void* block : {ours, theirs}) host->KorFreeMem(block);
  for (const FileHandle handle : {pastTheCache, copy, source}) host->KorClose(handle);
}

}  // namespace
}  // namespace kelvarix
