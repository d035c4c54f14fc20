// Attributes and times through the Windows layer: exact times and
// attributes from one file to another, reads that leave the access time, a
// reader that may not write the attributes, and a file's identity under
// every spelling.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <string>

#include "platform/windows/status_access.h"
#include "platform/windows/windows_services.h"
#include "tests/test_support.h"
#include "tests/windows_services_fixture.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// ---- Attributes and times ----

TEST_F(WindowsServicesTest, AttributesAndExactTimesGoFromOneFileToAnother) {
  const std::string source = dir_ / "source", copy = dir_ / "copy";
  WriteFile(source, "s");
  WriteFile(copy, "c");
  testing::SetTimesOf(source, {{1600000001, 123456700}, {1500000003, 987654300}});
  testing::SetAttributesOf(source, kAttrReadOnly | kAttrHidden | kAttrSystem);
  FileStatus status;
  ASSERT_EQ(Query(source, &status), kNoError);
  EXPECT_EQ(status.attributes & ~kAttrArchive, kAttrReadOnly | kAttrHidden | kAttrSystem);
  status.attributes = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
  ASSERT_EQ(SetInfo(copy, status), kNoError);
  EXPECT_EQ(testing::AttributesOf(copy), status.attributes);
  EXPECT_TRUE(testing::TimesOf(copy) == testing::TimesOf(source));

  // A record whose dates were changed gives the packed times, to 2 seconds.
  FileStatus changed;
  ASSERT_EQ(Query(copy, &changed), kNoError);
  changed.lastWriteTime = static_cast<std::uint16_t>(changed.lastWriteTime + 1);  // 2 s later
  changed.attributes = 0;
  ASSERT_EQ(SetInfo(copy, changed), kNoError);
  const std::uint32_t ignored = testing::UnderWine() ? kAttrArchive : 0;
  EXPECT_EQ(testing::AttributesOf(copy) & ~ignored, 0u);
  const testing::FileTimes times = testing::TimesOf(copy);
  EXPECT_EQ(times.written.nanoseconds, 0u);
  EXPECT_EQ(times.written.seconds, 1500000003 - 1500000003 % 2 + 2);
}

// Reads through the layer leave the access time as it was, through a
// file's first open and through a reopen alike.
TEST_F(WindowsServicesTest, ReadsThroughAnOpenOrAReopenLeaveTheAccessTime) {
  const std::string why = WhyAccessTimesShowNothing(dir_ / "scratch");
  if (!why.empty()) GTEST_SKIP() << why;
  for (const bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "reopened" : "opened");
    const std::string file = dir_ / "file";
    WriteFile(file, "contents");
    const FileHandle status = StatusHandle(file);
    testing::SetTimesOf(file, kLongAgo);
    FileHandle reader{};
    ASSERT_EQ(reopen ? Reopen(status, OpenAction::kOpenIfExists, kReadDenyNone, &reader)
                     : Open(file, OpenAction::kOpenIfExists, kReadDenyNone, &reader),
              kNoError);
    EXPECT_EQ(ReadRest(reader), "contents");
    EXPECT_EQ(services_.KorClose(reader), kNoError);
    EXPECT_EQ(services_.KorClose(status), kNoError);
    EXPECT_EQ(AccessTimeOf(file), kLongAgoAccessed);
  }
}

// Gives a file a security that grants everyone reading alone, so that no
// handle of it may write its attributes (Wine makes such a file read-only),
// and full access again at the end, so that it can be removed.
class ReadingAloneAllowed {
 public:
  explicit ReadingAloneAllowed(const std::string& path) : path_(Wide(path)) {
    Grant(L"D:P(A;;FR;;;WD)");
  }
  ~ReadingAloneAllowed() { Grant(L"D:(A;;FA;;;WD)"); }
  ReadingAloneAllowed(const ReadingAloneAllowed&) = delete;
  ReadingAloneAllowed& operator=(const ReadingAloneAllowed&) = delete;

 private:
  void Grant(const wchar_t* rights) {
    PSECURITY_DESCRIPTOR security = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(rights, SDDL_REVISION_1,
                                                                     &security, nullptr))
        << GetLastError();
    EXPECT_TRUE(SetFileSecurityW(path_.c_str(), DACL_SECURITY_INFORMATION, security))
        << GetLastError();
    LocalFree(security);
  }
  std::wstring path_;
};

// A reader that may not write the file's attributes cannot keep its access
// time, but reads the file all the same, through an open and a reopen.
TEST_F(WindowsServicesTest, AReaderThatMayNotWriteTheAttributesStillReads) {
  const std::string file = dir_ / "file";
  WriteFile(file, "contents");
  const ReadingAloneAllowed onlyReading(file);
  const HANDLE refused = CreateFileW(Wide(file).c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                                     kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_EQ(refused, INVALID_HANDLE_VALUE) << "the file's security must withhold the right";
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  FileHandle reader{}, again{};
  ASSERT_EQ(Open(file, OpenAction::kOpenIfExists, kReadDenyNone, &reader), kNoError);
  EXPECT_EQ(ReadRest(reader), "contents");
  ASSERT_EQ(Reopen(reader, OpenAction::kOpenIfExists, kReadDenyNone, &again), kNoError);
  EXPECT_EQ(ReadRest(again), "contents");
  EXPECT_EQ(services_.KorClose(again), kNoError);
  EXPECT_EQ(services_.KorClose(reader), kNoError);
}

TEST_F(WindowsServicesTest, TheIdentityOfAFileIsTheSameUnderEverySpelling) {
  fs::create_directory(dir_.path() / "d");
  WriteFile(dir_ / "f", "f");
  FileStatus a, b, c;
  ASSERT_EQ(Query(dir_ / "f", &a), kNoError);
  ASSERT_EQ(Query("d\\..\\F", &b), kNoError);
  ASSERT_EQ(Query("d", &c), kNoError);
  EXPECT_TRUE(SameFile(a, b));
  EXPECT_FALSE(SameFile(a, c));
}

}  // namespace
}  // namespace kelvarix
