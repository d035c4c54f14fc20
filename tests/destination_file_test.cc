// The destination as a copy holds it, on its own: what it deletes, what it
// puts back, and what it leaves, over the real file system with the fault
// layer in between.
#include "copy/destination_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fault_services.h"
#include "tests/test_support.h"

namespace kelvarix {
namespace {

class DestinationFileTest : public ::testing::Test {
 protected:
  DestinationFileTest() : host_(testing::MakeHost(dir_.path().string())), services_(*host_) {}

  // A status record of `path`, as a copy takes it of an existing
  // destination.
  FileStatus StatusOf(const std::string& path) {
    FileStatus status;
    EXPECT_EQ(services_.KorQueryPathInfo(path, InfoLevel::kStandard, &status, kFileStatusLength),
              kNoError);
    return status;
  }
  // Holds the existing file `path` as a copy's probe does.
  KorRc Hold(DestinationFile& destination, const std::string& path) {
    FileHandle probe{};
    ActionTaken taken = ActionTaken::kNone;
    KorRc rc = services_.KorOpen(path, &probe, &taken, 0, 0, OpenAction::kOpenIfExists,
                                 OpenMode::Reading(Sharing::kDenyWrite), nullptr);
    if (rc != kNoError) return rc;
    rc = destination.HoldExisting(probe);
    services_.KorClose(probe);
    return rc;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::HostServices> host_;
  FaultServices services_;
};

// A file it created goes with it unless the copy is kept.
TEST_F(DestinationFileTest, AFileItCreatedGoesUnlessTheCopyIsKept) {
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept" : "not kept");
    const std::string path = dir_ / (kept ? "kept" : "dropped");
    {
      DestinationFile destination(services_);
      ASSERT_EQ(destination.Create(path), kNoError);
      std::uint32_t written = 0;
      ASSERT_EQ(services_.KorWrite(destination.writer(), "data", 4, &written), kNoError);
      ASSERT_EQ(destination.CloseWriter(), kNoError);
      if (kept) destination.Keep();
    }
    EXPECT_EQ(testing::fs::exists(path), kept);
    EXPECT_EQ(services_.HeldHandles(), 0u);
  }
}

// An existing destination whose attributes it cleared gets them back where
// it was never written; one it emptied goes, as a partial copy would stay.
TEST_F(DestinationFileTest, ClearedAttributesGoBackUnlessTheFileWasWritten) {
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "written" : "not written");
    const std::string path = dir_ / (written ? "written" : "untouched");
    testing::WriteFile(path, "old");
    testing::SetAttributesOf(path, kAttrHidden);
    const FileStatus original = StatusOf(path);
    {
      DestinationFile destination(services_);
      ASSERT_EQ(Hold(destination, path), kNoError);
      ASSERT_EQ(destination.ClearAttributes(original), kNoError);
      EXPECT_EQ(testing::AttributesOf(path) & kAttrHidden, 0u);
      if (written) {
        ASSERT_EQ(destination.EmptyForWriting(), kNoError);
      }
    }
    if (written) {
      EXPECT_FALSE(testing::fs::exists(path));
    } else {
      EXPECT_EQ(testing::ReadFile(path), "old");
      EXPECT_NE(testing::AttributesOf(path) & kAttrHidden, 0u);
    }
    EXPECT_EQ(services_.HeldHandles(), 0u);
  }
}

// Where the status handle of a file it just created cannot be had, the
// write handle is the only way back to the file: it is deleted through it
// at once, and nothing is left at the name.
TEST_F(DestinationFileTest, ACreatedFileItCannotHoldIsDeletedAtOnce) {
  const std::string path = dir_ / "new";
  services_.FailCall(Service::kReopen, 1, kErrorNotEnoughMemory);
  {
    DestinationFile destination(services_);
    EXPECT_EQ(destination.Create(path), kErrorNotEnoughMemory);
    EXPECT_FALSE(destination.written());
  }
  EXPECT_FALSE(testing::fs::exists(path));
  EXPECT_EQ(services_.HeldHandles(), 0u);
}

}  // namespace
}  // namespace kelvarix
