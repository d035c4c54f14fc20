// Reopening, status and deletion through a handle of the Windows layer: what
// the handle calls refuse, a create-if-new open, a reopen and a status
// change that reach the held file, a status handle outside sharing, and a
// deletion that spares a newcomer at the old name.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/windows/windows_services.h"
#include "tests/test_support.h"
#include "tests/windows_services_fixture.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// ---- Reopening, status and deletion through a handle ----

TEST_F(WindowsServicesTest, TheHandleCallsRefuseWhatTheyCannotDo) {
  WriteFile(dir_ / "f", "f");
  FileHandle handle{}, other{};
  FileStatus status;
  EXPECT_EQ(
      services_.KorSetFileInfo(FileHandle{99}, InfoLevel::kStandard, &status, kFileStatusLength),
      kErrorInvalidHandle);
  EXPECT_EQ(Reopen(FileHandle{99}, OpenAction::kOpenIfExists, kReadDenyNone, &other),
            kErrorInvalidHandle);
  EXPECT_EQ(services_.KorDeleteFile(FileHandle{99}), kErrorInvalidHandle);
  EXPECT_EQ(Open(dir_ / "f", OpenAction::kOpenIfExists, kStatusDenyNone, &handle),
            kErrorInvalidParameter);
  ASSERT_EQ(Open(dir_ / "f", OpenAction::kOpenIfExists, kReadDenyNone, &handle), kNoError);
  ASSERT_EQ(services_.KorQueryFileInfo(handle, InfoLevel::kStandard, &status, kFileStatusLength),
            kNoError);
  EXPECT_EQ(services_.KorSetFileInfo(handle, static_cast<InfoLevel>(2), &status, kFileStatusLength),
            kErrorInvalidLevel);
  EXPECT_EQ(services_.KorSetFileInfo(handle, InfoLevel::kStandard, &status, kFileStatusLength - 1),
            kErrorBufferOverflow);
  // Only a writer empties the file.
  EXPECT_EQ(Reopen(handle, OpenAction::kReplaceIfExists, kReadDenyNone, &other),
            kErrorInvalidParameter);
  EXPECT_EQ(Reopen(handle, OpenAction::kReplaceIfExists, kStatusDenyNone, &other),
            kErrorInvalidParameter);
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  EXPECT_EQ(ReadFile(dir_ / "f"), "f");
  EXPECT_EQ(services_.OpenFileCount(), 0u);
}

TEST_F(WindowsServicesTest, ACreateIfNewOpenCreatesOnlyWhatIsNotThere) {
  WriteFile(dir_ / "kept", "kept");
  EXPECT_EQ(TryOpen(dir_ / "kept", kWriteDenyAll, OpenAction::kCreateIfNew), kErrorFileExists);
  EXPECT_EQ(ReadFile(dir_ / "kept"), "kept");
  FileHandle handle{};
  ActionTaken actionTaken = ActionTaken::kNone;
  ASSERT_EQ(services_.KorOpen(dir_ / "new", &handle, &actionTaken, 0, 0, OpenAction::kCreateIfNew,
                              kWriteDenyAll, nullptr),
            kNoError);
  EXPECT_EQ(actionTaken, ActionTaken::kCreated);
  std::uint32_t written = 0;
  EXPECT_EQ(services_.KorWrite(handle, "new", 3, &written), kNoError);
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  EXPECT_EQ(TryOpen(dir_ / "new", kWriteDenyAll, OpenAction::kCreateIfNew), kErrorFileExists);
  EXPECT_EQ(ReadFile(dir_ / "new"), "new");
}

// The original name renamed away and a newcomer put there: what the layer
// holds open stays the original. Windows reopens the open file itself; Wine
// reopens by the name the file was opened under, and the layer, finding
// another file there, refuses with 2 rather than hand out the newcomer.
TEST_F(WindowsServicesTest, AReopenAndAStatusChangeReachTheHeldFileNotWhatItsNameNamesNow) {
  const std::string file = dir_ / "file", moved = dir_ / "moved", model = dir_ / "model";
  WriteFile(file, "original");
  // Read-only, so that Wine gives its status handle no right to write
  // attributes, which the layer must do without there.
  testing::SetAttributesOf(file, kAttrReadOnly);
  WriteFile(model, "m");
  testing::SetTimesOf(model, {{1600000001, 123456700}, {1500000003, 987654300}});
  FileHandle reader{}, status{}, again{};
  ASSERT_EQ(Open(file, OpenAction::kOpenIfExists, kReadDenyNone, &reader), kNoError);
  ASSERT_EQ(Reopen(reader, OpenAction::kOpenIfExists, kStatusDenyNone, &status), kNoError);
  ASSERT_TRUE(MoveFileExW(Wide(file).c_str(), Wide(moved).c_str(), 0)) << GetLastError();
  WriteFile(file, "newcomer");
  const testing::FileTimes newcomerTimes = testing::TimesOf(file);

  const KorRc rc = Reopen(reader, OpenAction::kOpenIfExists, kReadDenyNone, &again);
  if (testing::UnderWine()) {
    EXPECT_EQ(rc, kErrorFileNotFound);
  } else {
    ASSERT_EQ(rc, kNoError);
    EXPECT_EQ(ReadRest(again), "original");
    EXPECT_EQ(services_.KorClose(again), kNoError);
  }
  FileStatus record;
  ASSERT_EQ(Query(model, &record), kNoError);
  record.attributes = kAttrReadOnly | kAttrHidden | kAttrSystem;
  EXPECT_EQ(services_.KorSetFileInfo(status, InfoLevel::kStandard, &record, kFileStatusLength),
            kNoError);
  EXPECT_EQ(testing::AttributesOf(moved) & ~kAttrArchive,
            kAttrReadOnly | kAttrHidden | kAttrSystem);
  EXPECT_TRUE(testing::TimesOf(moved) == testing::TimesOf(model));
  EXPECT_EQ(testing::AttributesOf(file) & ~kAttrArchive, 0u);
  EXPECT_TRUE(testing::TimesOf(file) == newcomerTimes);
  EXPECT_EQ(ReadFile(file), "newcomer");
  EXPECT_EQ(services_.KorClose(status), kNoError);
  EXPECT_EQ(services_.KorClose(reader), kNoError);
}

// A status handle meets no other open: neither one that another process
// holds deny-all, nor a later reopen that empties the file deny-all. A real
// reader does refuse that reopen, and the file keeps its contents.
TEST_F(WindowsServicesTest, AStatusHandleTakesNoPartInSharing) {
  const std::string file = dir_ / "file";
  WriteFile(file, "original contents");
  const FileHandle status = StatusHandle(file);
  FileHandle other{};
  {
    Holder holder = Holder::Layer(file, kWriteDenyAll);
    ASSERT_TRUE(holder.Holds());
    ASSERT_EQ(Reopen(status, OpenAction::kOpenIfExists, kStatusDenyNone, &other), kNoError);
    EXPECT_EQ(services_.KorClose(other), kNoError);
    holder.Release();
  }
  {
    Holder holder = Holder::Layer(file, kReadDenyNone);
    ASSERT_TRUE(holder.Holds());
    EXPECT_EQ(Reopen(status, OpenAction::kReplaceIfExists, kWriteDenyAll, &other),
              kErrorSharingViolation);
    holder.Release();
  }
  EXPECT_EQ(ReadFile(file), "original contents");

  ASSERT_EQ(Reopen(status, OpenAction::kReplaceIfExists, kWriteDenyAll, &other), kNoError);
  FileStatus record;
  EXPECT_EQ(services_.KorQueryFileInfo(status, InfoLevel::kStandard, &record, kFileStatusLength),
            kNoError);
  EXPECT_EQ(record.size, 0u);  // emptied
  std::uint32_t count = 0;
  char byte = 0;
  EXPECT_EQ(services_.KorWrite(other, "new", 3, &count), kNoError);
  EXPECT_EQ(services_.KorClose(other), kNoError);
  EXPECT_EQ(services_.KorRead(status, &byte, 1, &count), kErrorAccessDenied);
  EXPECT_EQ(services_.KorWrite(status, "x", 1, &count), kErrorAccessDenied);
  EXPECT_EQ(services_.KorClose(status), kNoError);
  EXPECT_EQ(ReadFile(file), "new");
}

// The deletion reaches the open file once more with DELETE access, which
// does take part in sharing: a holder that does not share deletion refuses it.
TEST_F(WindowsServicesTest, AStatusHandleDeletesItsFileOnceNoOpenRefusesIt) {
  const std::string file = dir_ / "file";
  WriteFile(file, "data");
  const FileHandle status = StatusHandle(file);
  {
    Holder holder = Holder::Layer(file, OpenMode::Reading(Sharing::kDenyWrite));
    ASSERT_TRUE(holder.Holds());
    EXPECT_EQ(services_.KorDeleteFile(status), kErrorSharingViolation);
    holder.Release();
  }
  EXPECT_EQ(ReadFile(file), "data");
  EXPECT_EQ(services_.KorDeleteFile(status), kNoError);
  EXPECT_EQ(services_.KorClose(status), kNoError);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(WindowsServicesTest, AFileJustCreatedDenyAllIsDeletedThroughItsOwnHandle) {
  FileHandle handle{};
  ASSERT_EQ(Open(dir_ / "new", OpenAction::kCreateIfNew, kWriteDenyAll, &handle), kNoError);
  std::uint32_t written = 0;
  EXPECT_EQ(services_.KorWrite(handle, "part", 4, &written), kNoError);
  EXPECT_EQ(services_.KorDeleteFile(handle), kNoError);
  EXPECT_EQ(services_.KorWrite(handle, "more", 4, &written), kNoError);  // still open
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  EXPECT_FALSE(fs::exists(dir_.path() / "new"));
}

// The deletion is of the open file, never of what its old name names now.
// Windows deletes the open file under its new name; under Wine, which
// reaches it again by its old name only, the layer finds the newcomer
// there and refuses with 2.
TEST_F(WindowsServicesTest, ADeletionThroughAHandleSparesTheNewcomerAtTheOldName) {
  const std::string file = dir_ / "file", moved = dir_ / "moved";
  WriteFile(file, "original");
  const FileHandle status = StatusHandle(file);
  ASSERT_TRUE(MoveFileExW(Wide(file).c_str(), Wide(moved).c_str(), 0)) << GetLastError();
  WriteFile(file, "newcomer");
  const KorRc rc = services_.KorDeleteFile(status);
  EXPECT_EQ(services_.KorClose(status), kNoError);
  EXPECT_EQ(ReadFile(file), "newcomer");
  if (testing::UnderWine()) {
    EXPECT_EQ(rc, kErrorFileNotFound);
    EXPECT_EQ(ReadFile(moved), "original");
  } else {
    EXPECT_EQ(rc, kNoError);
    EXPECT_FALSE(fs::exists(moved));
  }
}

}  // namespace
}  // namespace kelvarix
