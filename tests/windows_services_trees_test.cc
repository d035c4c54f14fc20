// What a tree removal meets in the Windows layer: read-only files deleted
// as they are, a directory that takes new attributes while a search holds
// it, a link's own status, listings and their entries, a directory link
// listed as a file and never followed, a searched directory kept in place.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/windows/windows_services.h"
#include "tests/test_support.h"
#include "tests/windows_services_fixture.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// ---- Deleting read-only files, attributes of directories ----

// Deleted as it is: the file's other name keeps the attributes that all
// its names share.
TEST_F(WindowsServicesTest, AReadOnlyHiddenFileIsDeletedAndItsOtherNameKeepsItsAttributes) {
  const std::string file = dir_ / "file", other = dir_ / "other";
  WriteFile(file, "shared");
  ASSERT_TRUE(CreateHardLinkW(Wide(other).c_str(), Wide(file).c_str(), nullptr)) << GetLastError();
  testing::SetAttributesOf(file, kAttrReadOnly | kAttrHidden);
  ASSERT_EQ(testing::AttributesOf(other) & ~kAttrArchive, kAttrReadOnly | kAttrHidden);
  EXPECT_EQ(services_.KorDelete(file), kNoError);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(testing::AttributesOf(other) & ~kAttrArchive, kAttrReadOnly | kAttrHidden);
  EXPECT_EQ(ReadFile(other), "shared");
}

TEST_F(WindowsServicesTest, ARefusedDeletionLeavesAReadOnlyFileReadOnly) {
  const std::string file = dir_ / "file";
  WriteFile(file, "held");
  testing::SetAttributesOf(file, kAttrReadOnly | kAttrHidden);
  Holder holder = Holder::Raw(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(holder.Holds());
  EXPECT_EQ(services_.KorDelete(file), kErrorSharingViolation);
  holder.Release();
  EXPECT_EQ(testing::AttributesOf(file) & ~kAttrArchive, kAttrReadOnly | kAttrHidden);
  EXPECT_EQ(ReadFile(file), "held");
}

// The erase job makes a directory writable by its path while its own search
// holds it open; the listing and the removal go on. (Wine keeps no
// read-only on a directory: there hidden alone shows the change.)
TEST_F(WindowsServicesTest, ADirectoryTakesNewAttributesWhileASearchHoldsIt) {
  fs::create_directories(dir_.path() / "tree");
  WriteFile(dir_ / "tree/a", "a");
  testing::SetAttributesOf(dir_ / "tree", kAttrHidden | kAttrReadOnly);
  SearchHandle search = kNewSearchHandle;
  FindEntry entry;
  std::uint32_t count = 1;
  ASSERT_EQ(services_.KorFindFirst("tree\\*.*", &search, kFindEverything, &entry, kFindBufferLength,
                                   &count, InfoLevel::kStandard),
            kNoError);
  FileStatus status;
  ASSERT_EQ(Query("tree", &status), kNoError);
  EXPECT_NE(status.attributes & kAttrHidden, 0u);
  status.attributes = kAttrDirectory;
  EXPECT_EQ(SetInfo("tree", status), kNoError);
  EXPECT_EQ(testing::AttributesOf(dir_ / "tree") & ~kAttrArchive, kAttrDirectory);
  EXPECT_EQ(services_.KorDelete("tree\\a"), kNoError);
  EXPECT_EQ(services_.KorFindClose(search), kNoError);
  EXPECT_EQ(services_.KorDeleteDir("tree"), kNoError);
}

// The status calls by path act on a link at the final name, never on what
// it points to.
TEST_F(WindowsServicesTest, TheStatusOfALinkIsTheLinksOwn) {
  if (testing::UnderWine()) {
    GTEST_SKIP() << "Wine 8 makes no links and opens a host link's target even when asked "
                    "for the link itself";
  }
  const std::string target = dir_ / "target", link = dir_ / "link";
  WriteFile(target, "t");
  constexpr DWORD kUnprivileged = 0x2;  // allowed in developer mode
  if (!CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(), kUnprivileged) &&
      !CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(), 0)) {
    GTEST_SKIP() << "this user may not make symbolic links: " << GetLastError();
  }
  FileStatus ofLink, ofTarget;
  ASSERT_EQ(Query(link, &ofLink), kNoError);
  ASSERT_EQ(Query(target, &ofTarget), kNoError);
  EXPECT_FALSE(SameFile(ofLink, ofTarget));
  const std::uint32_t before = testing::AttributesOf(target);
  ofLink.attributes = kAttrHidden;
  EXPECT_EQ(SetInfo(link, ofLink), kNoError);
  EXPECT_EQ(testing::AttributesOf(target), before);
  EXPECT_NE(testing::AttributesOf(link) & kAttrHidden, 0u);
}

// ---- Listings and links ----

TEST_F(WindowsServicesTest, AListingStartsWithItsOwnEntryAndADriveRootHasNone) {
  fs::create_directories(dir_.path() / "tree/sub");
  WriteFile(dir_ / "tree/a", "a");
  EXPECT_EQ(List("tree\\*.*"), (std::vector<std::string>{"./", "../", "a", "sub/"}));
  const std::vector<std::string> root = List("C:\\*.*");
  ASSERT_FALSE(root.empty());
  EXPECT_NE(root.front(), "./");
}

// A directory link is never entered: listed as a file, deleted as a link,
// refused as the directory of a search however it is spelled.
TEST_F(WindowsServicesTest, ADirectoryLinkIsListedAsAFileAndNeverFollowed) {
  // A directory holding target\precious, an empty directory, and a link to
  // each in tree. Wine 8 makes no links itself (CreateSymbolicLinkW
  // reports success and does nothing): under Wine the test runner makes them
  // on the host, where Wine shows them as Windows shows directory links.
  std::string base = dir_.path().string();
  const char* fixture = std::getenv("KELVARIX_LINK_FIXTURE");
  if (testing::UnderWine()) {
    if (fixture == nullptr)
      GTEST_SKIP() << "under Wine the runner makes the links: tools/wine-tests";
    base = fixture;
  } else {
    fs::create_directories(dir_.path() / "target");
    fs::create_directories(dir_.path() / "empty");
    WriteFile(dir_ / "target/precious", "p");
    fs::create_directories(dir_.path() / "tree");
    for (const char* name : {"link", "toempty"}) {
      const std::string to = dir_ / (std::string(name) == "link" ? "target" : "empty");
      if (!CreateSymbolicLinkW(Wide(dir_ / ("tree/" + std::string(name))).c_str(), Wide(to).c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY)) {
        GTEST_SKIP() << "this user may not make symbolic links: " << GetLastError();
      }
    }
  }
  const std::string link = base + "\\tree\\link";
  EXPECT_EQ(List(base + "\\tree\\*.*"), (std::vector<std::string>{"./", "../", "link", "toempty"}));
  for (const std::string& spelling :
       {link, link + "\\", link + "\\\\", link + "\\.", link + "/", link + "\\.\\"}) {
    KorRc rc = kNoError;
    EXPECT_TRUE(List(spelling + "\\*.*", &rc).empty()) << spelling;
    EXPECT_EQ(rc, kErrorPathNotFound) << spelling;
  }
  for (const std::string name : {"link", "toempty"}) {
    const std::string path = base + "\\tree\\" + name;
    if (testing::UnderWine()) {
      // Wine opens the target of a host's link even when asked for the link
      // itself: the deletion is refused rather than reach outside.
      EXPECT_EQ(services_.KorDelete(path), kErrorAccessDenied) << name;
    } else {
      EXPECT_EQ(services_.KorDelete(path), kNoError) << name;
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << name;
    }
  }
  EXPECT_EQ(ReadFile(base + "\\target\\precious"), "p");
  EXPECT_TRUE(fs::is_directory(base + "\\empty"));
}

TEST_F(WindowsServicesTest, ASearchedDirectoryCannotBeRenamedWhileItIsListed) {
  fs::create_directories(dir_.path() / "tree");
  WriteFile(dir_ / "tree/a", "a");
  SearchHandle search = kNewSearchHandle;
  FindEntry entry;
  std::uint32_t count = 1;
  ASSERT_EQ(services_.KorFindFirst("tree\\*.*", &search, kFindEverything, &entry, kFindBufferLength,
                                   &count, InfoLevel::kStandard),
            kNoError);
  EXPECT_FALSE(MoveFileExW(Wide(dir_ / "tree").c_str(), Wide(dir_ / "moved").c_str(), 0));
  EXPECT_EQ(services_.KorFindClose(search), kNoError);
  EXPECT_TRUE(MoveFileExW(Wide(dir_ / "tree").c_str(), Wide(dir_ / "moved").c_str(), 0));
}

}  // namespace
}  // namespace kelvarix
