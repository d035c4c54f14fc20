// What a copy puts on the medium, shown by a medium of the tests' own (a
// FUSE file system, tests/fuse_medium.h): one that stores every write
// wrongly while the system's cache keeps what was written, one that refuses
// to sync, and a power cut that leaves only what was made durable. Root
// runs the real program, as a restore does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/result_codes.h"
#include "tests/fuse_medium.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::FuseMedium;
using testing::ReadFile;
using testing::WriteFile;

class CopyMediumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = FuseMedium::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    source_ = dir_ / "src";
    // Several pieces of the verification's size and a part: more than one
    // write-back of the medium, and a last piece that is short.
    WriteFile(source_, testing::PatternBytes((3 << 20) + 5000, 7));
    testing::SetTimesOf(source_, {{1500000001, 0}, {1400000003, 0}});
    testing::SetDosAttrib(source_, "0x2");  // hidden
  }

  // The real program copies the source onto `destination` on the medium.
  static testing::ProcessResult Copy(const std::string& source, const std::string& destination,
                                     bool verify) {
    std::vector<std::string> command = {KELVARIX_BINARY, source, destination};
    if (verify) command.emplace_back("/V");
    return testing::RunProcess(command);
  }

  // `copy` holds the source's content, times, permission bits and DOS
  // attributes with the archive bit, as a good copy does.
  void ExpectAGoodCopy(const std::string& copy) const {
    SCOPED_TRACE(copy);
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_TRUE(ReadFile(copy) == ReadFile(source_));
    struct stat ours {
    }, theirs{};
    ASSERT_EQ(stat(copy.c_str(), &ours), 0);
    ASSERT_EQ(stat(source_.c_str(), &theirs), 0);
    EXPECT_EQ(ours.st_mtim.tv_sec, theirs.st_mtim.tv_sec);
    EXPECT_EQ(ours.st_mtim.tv_nsec, theirs.st_mtim.tv_nsec);
    EXPECT_EQ(ours.st_mode & 07777, theirs.st_mode & 07777);
    EXPECT_EQ(testing::DosText(copy), "0x22");
  }

  testing::TempDir dir_;
  std::string source_;
};

// The verification reads what the medium holds, not what the system's cache
// kept of the copy's writes: a medium that stores wrongly fails it (21),
// and the copy stays, unstamped. Unverified, the same copy ends in 100:
// only /V promises the medium.
TEST_F(CopyMediumTest, AMediumThatStoresWronglyFailsTheVerification) {
  FuseMedium medium({.wrongWrites = true});
  ASSERT_TRUE(medium.mounted()) << medium.why();
  const testing::ProcessResult verified = Copy(source_, medium / "dst", true);
  EXPECT_EQ(verified.exitStatus, kResultVerifyFailed) << verified.output;
  EXPECT_NE(verified.output.find("VERIFY_COPY failed"), std::string::npos);
  EXPECT_TRUE(fs::exists(medium / "dst")) << "the copy that failed its verification stays";
  EXPECT_NE(testing::DosText(medium / "dst"), "0x22") << "stamped";
  const testing::ProcessResult unverified = Copy(source_, medium / "plain", false);
  EXPECT_EQ(unverified.exitStatus, kResultCopied) << unverified.output;
  EXPECT_FALSE(ReadFile(medium.Stored("plain")) == ReadFile(source_))
      << "the medium stored the copy rightly: the case shows nothing";
}

// On a good medium a verified copy is good where it is stored; unverified,
// nothing is flushed at all (the medium counts no sync), as cp does.
TEST_F(CopyMediumTest, AGoodMediumHoldsAVerifiedCopyAndAPlainCopyIsNeverFlushed) {
  FuseMedium medium;
  ASSERT_TRUE(medium.mounted()) << medium.why();
  const testing::ProcessResult plain = Copy(source_, medium / "plain", false);
  EXPECT_EQ(plain.exitStatus, kResultCopied) << plain.output;
  const testing::SyncCounts none = medium.Syncs();
  EXPECT_EQ(none.fsync + none.fdatasync + none.fsyncdir, 0);
  const testing::ProcessResult verified = Copy(source_, medium / "dst", true);
  EXPECT_EQ(verified.exitStatus, kResultCopied) << verified.output;
  EXPECT_TRUE(ReadFile(medium.Stored("dst")) == ReadFile(source_));
  ExpectAGoodCopy(medium / "dst");
  const testing::SyncCounts some = medium.Syncs();
  EXPECT_GE(some.fsync, 2) << "before the read back and after the stamp";
  EXPECT_GE(some.fsyncdir, 1) << "the new copy's name";
}

// A power cut right after a verified copy ended in 100 leaves the copy whole
// on the medium: its content, times, bits and DOS attributes, and a new
// copy's name. Unverified, a new copy may be gone and a replaced one may hold
// its old content: only 100 after /V says the copy is on the medium.
TEST_F(CopyMediumTest, AVerifiedCopySurvivesAPowerCutWhole) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a file" : "a new file");
    FuseMedium medium({}, [&](const std::string& backing) {
      if (existing) WriteFile(backing + "/dst", "the old content");
      WriteFile(backing + "/plain", "the old content");
    });
    ASSERT_TRUE(medium.mounted()) << medium.why();
    const testing::ProcessResult verified = Copy(source_, medium / "dst", true);
    ASSERT_EQ(verified.exitStatus, kResultCopied) << verified.output;
    const testing::ProcessResult plain = Copy(source_, medium / "plain", false);
    ASSERT_EQ(plain.exitStatus, kResultCopied) << plain.output;
    const std::string after = medium.PowerCut();
    ASSERT_FALSE(after.empty()) << medium.why();
    ExpectAGoodCopy(after + "/dst");
    EXPECT_EQ(ReadFile(after + "/plain"), "the old content") << "the plain copy was flushed";
  }
}

// A medium that refuses to sync fails the verification (21): nothing says
// that the copy is on it. The copy stays unstamped; nothing else changes.
TEST_F(CopyMediumTest, AMediumThatCannotSyncFailsTheVerification) {
  FuseMedium medium({.failFsync = true},
                    [](const std::string& backing) { WriteFile(backing + "/other", "kept"); });
  ASSERT_TRUE(medium.mounted()) << medium.why();
  const testing::ProcessResult run = Copy(source_, medium / "dst", true);
  EXPECT_EQ(run.exitStatus, kResultVerifyFailed) << run.output;
  EXPECT_TRUE(ReadFile(medium / "dst") == ReadFile(source_));
  EXPECT_NE(testing::DosText(medium / "dst"), "0x22") << "stamped";
  EXPECT_EQ(ReadFile(medium / "other"), "kept");
  EXPECT_GE(medium.Syncs().fsync, 1);
}

}  // namespace
}  // namespace kelvarix
