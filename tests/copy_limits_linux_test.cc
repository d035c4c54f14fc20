// The copy job on Linux under the system's limits: few descriptors, a limit
// on the size of files, a read-only mount, and a disk that fills up
// wherever the copy stands.
#include <cstdint>
#include <string>

#include "core/result_codes.h"
#include "tests/copy_fixture.h"

namespace kelvarix {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// The real program copies `source` onto `destination`, verified, allowed
// `limit` open descriptors: bash's ulimit sets both limits, so the program
// cannot raise its own.
testing::ProcessResult CopyUnderDescriptorLimit(int limit, const std::string& source,
                                                const std::string& destination) {
  return testing::RunProcess({"/bin/bash", "-c",
                              "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"",
                              KELVARIX_BINARY, source, destination, "/V"});
}

// Under a low limit on open descriptors the replace of an existing
// destination fails at one of its opens or duplicates: wherever that is,
// the destination is left as it was (it is emptied only after everything
// that can fail first), or the copy succeeds whole.
TEST_F(CopyTest, ADescriptorLimitNeverLeavesAReplacedDestinationEmptied) {
  const std::string source = MakeSource("src", 1 << 20);
  const std::string destination = dir_ / "olddest";
  WriteFile(destination, "the old destination");
  const FileState before = FileState::Of(destination);
  bool refused = false, copied = false;
  for (int limit = 6; limit <= 40 && !copied; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    const testing::ProcessResult run = CopyUnderDescriptorLimit(limit, source, destination);
    if (run.exitStatus == kResultCopied) {
      copied = true;
      EXPECT_EQ(ReadFile(destination), ReadFile(source));
    } else {
      // The lowest limits leave the program no descriptor to start with.
      if (run.exitStatus != 255) {
        refused = true;
        EXPECT_GE(run.exitStatus, 1) << run.output;
        EXPECT_LE(run.exitStatus, kResultDestinationProbeFailed) << run.output;
      }
      EXPECT_EQ(FileState::Of(destination), before) << run.output << run.errors;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(copied);
}

// The same onto a new destination: at some limits the create itself
// succeeds and a descriptor the same open needs next (the one that records
// its sharing) is refused. Wherever the copy fails, no file is left under
// its name, not even an empty one; or the copy succeeds whole.
TEST_F(CopyTest, ADescriptorLimitNeverLeavesARefusedNewCopyBehind) {
  const std::string source = MakeSource("src", 1 << 20);
  const std::string destination = dir_ / "newdest";
  bool refusedAtTheCreate = false, copied = false;
  for (int limit = 6; limit <= 40 && !copied; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    const testing::ProcessResult run = CopyUnderDescriptorLimit(limit, source, destination);
    if (run.exitStatus == kResultCopied) {
      copied = true;
      EXPECT_EQ(ReadFile(destination), ReadFile(source));
    } else {
      refusedAtTheCreate = refusedAtTheCreate || run.exitStatus == kResultDestinationOpenFailed;
      EXPECT_FALSE(fs::exists(destination)) << run.exitStatus << run.output << run.errors;
    }
  }
  EXPECT_TRUE(refusedAtTheCreate) << "no limit let the create fail: the case shows nothing";
  EXPECT_TRUE(copied);
}

// Under a limit on the size of files (ulimit -f) the write past it fails
// like any other: the copy ends in 16 with the write's code and is deleted,
// rather than being killed by SIGXFSZ with a partial file left.
TEST_F(CopyTest, AFileSizeLimitFailsTheWriteAndTheCopyIsDeleted) {
  const std::string source = MakeSource("src", 1 << 20);
  const std::string destination = dir_ / "dst";
  const testing::ProcessResult run =
      testing::RunProcess({"/bin/bash", "-c", "ulimit -f 256 && exec \"$0\" \"$@\"",
                           KELVARIX_BINARY, source, destination});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, kResultWriteFailed) << run.output;
  EXPECT_NE(run.output.find("KorWrite rc = 31."), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(CopyTest, ACreateRefusedOnAReadOnlyMountGives2With19) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TmpfsMount mount("size=64k");
  ASSERT_TRUE(mount.mounted());
  ASSERT_TRUE(mount.MakeReadOnly());
  const std::string source = MakeSource("src", 100);
  EXPECT_EQ(Copy(source, mount / "dst"), kResultDestinationOpenFailed);
  EXPECT_EQ(ctx_.LastSystemRc, 19);
  EXPECT_FALSE(fs::exists(mount / "dst"));
}

TEST_F(CopyTest, AFullDiskGives16WithCode0AndTheCopyIsDeleted) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TmpfsMount mount("size=64k");
  ASSERT_TRUE(mount.mounted());
  const std::string source = MakeSource("src", 1 << 20);
  const std::string destination = mount / "dst";
  EXPECT_EQ(Copy(source, destination), kResultWriteFailed);
  EXPECT_EQ(ctx_.LastSystemRc, 0);
  EXPECT_FALSE(fs::exists(destination));
  const std::string report = Report(source, destination, kResultWriteFailed);
  EXPECT_NE(report.find("insufficient space"), std::string::npos);
  EXPECT_NE(report.find("                   KorWrite rc = 0.\n"), std::string::npos);
}

// Writes land on 64 KiB boundaries and an unaligned tail is kept for the
// next write: wherever the disk fills, a copy still ends with 16 and is
// deleted, never with bytes missing.
struct FullDiskCase {
  const char* name;
  const char* mountOptions;
  std::size_t sourceSize;
  std::int32_t lastSystemRc;
};

TEST_F(CopyTest, ADiskThatFillsAnywhereGives16AndTheCopyIsDeleted) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const FullDiskCase cases[] = {
      // Full at 100 KiB, inside the second 64 KiB block: a write stores part.
      {"FullInsideABlock", "size=100k", 1 << 20, 0},
      // Every whole block fits; the last 1,000 bytes, kept until the
      // zero-length write that ends the copy, do not.
      {"FullAtTheKeptTail", "size=128k", 128 * 1024 + 1000, 112},
  };
  for (const FullDiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TmpfsMount mount(c.mountOptions);
    ASSERT_TRUE(mount.mounted());
    const std::string source = MakeSource(std::string("src-") + c.name, c.sourceSize);
    const std::string destination = mount / "dst";
    EXPECT_EQ(Copy(source, destination), kResultWriteFailed);
    EXPECT_EQ(ctx_.LastSystemRc, c.lastSystemRc);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(services_.HeldHandles() + services_.HeldBlocks(), 0u);
  }
}

}  // namespace
}  // namespace kelvarix
