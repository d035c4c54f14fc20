// The tests of the Windows layer: a second process that holds a file, what a
// test can see of access times, and a fixture of the layer with a directory
// of the test's own. Shared by the tests of its paths, sharing, attributes,
// handles, trees, links and system values, and those of the jobs.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/wide_text.h"
#include "platform/windows/windows_services.h"
#include "tests/sharing_modes.h"
#include "tests/test_support.h"

// Not in an unnamed namespace: the tests of every file that includes this
// must see one fixture class.
namespace kelvarix {

inline constexpr OpenMode kReadDenyNone = OpenMode::Reading(Sharing::kDenyNone);
inline constexpr OpenMode kWriteDenyAll = OpenMode::Writing(Sharing::kDenyReadWrite);
inline constexpr OpenMode kStatusDenyNone = OpenMode::StatusOnly();

inline std::wstring Wide(const std::string& text) {
  std::wstring wide;
  Widen(text, &wide);
  return wide;
}

using testing::Hex;

// A second process that holds a file: through the layer with an open mode,
// or with CreateFileW's own access and sharing, as another program would.
class Holder {
 public:
  static Holder Layer(const std::string& path, OpenMode mode) {
    return Holder({testing::ProgramPath(KELVARIX_HOLD_BINARY), path, Hex(mode)});
  }
  static Holder Raw(const std::string& path, DWORD access, DWORD share) {
    return Holder(
        {testing::ProgramPath(KELVARIX_HOLD_BINARY), "--raw", Hex(access), Hex(share), path});
  }
  bool Holds() { return process_->WaitForOutput("rc=0\n", 30); }
  void Release() { process_->Finish(); }

 private:
  explicit Holder(const std::vector<std::string>& argv)
      : process_(std::make_unique<testing::InteractiveProcess>(argv)) {}
  std::unique_ptr<testing::InteractiveProcess> process_;
};

// Times years back, the access time older than the last write: a read
// moves such an access time wherever reads move access times at all (NTFS
// leaves one alone that is less than an hour old, Linux's relatime one that
// is newer than the last write and less than a day old).
inline const testing::FileTimes kLongAgo{{1234567890, 0}, {1262304000, 0}};

inline std::string TimeText(const ExactTime& time) {
  return std::to_string(time.seconds) + "." + std::to_string(time.nanoseconds);
}
inline std::string AccessTimeOf(const std::string& path) {
  return TimeText(testing::TimesOf(path).accessed);
}
inline const std::string kLongAgoAccessed = TimeText(kLongAgo.accessed);

// Why a test cannot see whether a reader kept a file's access time, or empty
// when it can: a plain read of `scratch` must move it, and a read through a
// handle told to keep it (as the layer tells its readers) must not.
inline std::string WhyAccessTimesShowNothing(const std::string& scratch) {
  testing::WriteFile(scratch, "scratch");
  const auto readMovesIt = [&](bool keep) {
    testing::SetTimesOf(scratch, kLongAgo);
    const HANDLE file = CreateFileW(Wide(scratch).c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    constexpr FILETIME kKeep{0xFFFFFFFF, 0xFFFFFFFF};
    if (keep) {
      EXPECT_TRUE(SetFileTime(file, nullptr, &kKeep, nullptr)) << GetLastError();
    }
    char byte = 0;
    DWORD got = 0;
    EXPECT_TRUE(::ReadFile(file, &byte, 1, &got, nullptr)) << GetLastError();
    CloseHandle(file);
    return AccessTimeOf(scratch) != kLongAgoAccessed;
  };
  if (!readMovesIt(false)) return "reading does not move access times on this system";
  if (!readMovesIt(true)) return {};
  return std::string(testing::UnderWine() ? "Wine" : "this system") +
         " ignores SetFileTime's \"keep the access time\" value: a read through a handle "
         "told to keep it still moved it";
}

class WindowsServicesTest : public ::testing::Test {
 protected:
  WindowsServicesTest() : services_(dir_.path().string()) {}

  KorRc Open(const std::string& path, OpenAction action, OpenMode mode, FileHandle* handle) {
    ActionTaken actionTaken = ActionTaken::kNone;
    return services_.KorOpen(path, handle, &actionTaken, 0, 0, action, mode, nullptr);
  }
  // Opens and closes again; the code of the open.
  KorRc TryOpen(const std::string& path, OpenMode mode,
                OpenAction action = OpenAction::kOpenIfExists) {
    FileHandle handle{};
    const KorRc rc = Open(path, action, mode, &handle);
    if (rc == kNoError) services_.KorClose(handle);
    return rc;
  }
  KorRc Query(const std::string& path, FileStatus* status) {
    return services_.KorQueryPathInfo(path, InfoLevel::kStandard, status, kFileStatusLength);
  }
  KorRc SetInfo(const std::string& path, const FileStatus& status) {
    return services_.KorSetPathInfo(path, InfoLevel::kStandard, &status, kFileStatusLength, 0);
  }
  KorRc Reopen(FileHandle from, OpenAction action, OpenMode mode, FileHandle* handle) {
    return services_.KorReopen(from, handle, action, mode);
  }
  // A status handle of `path`, reached from an open for reading that is
  // closed again: the status handle is then the only open of the file.
  FileHandle StatusHandle(const std::string& path) {
    FileHandle reader{}, status{};
    EXPECT_EQ(Open(path, OpenAction::kOpenIfExists, kReadDenyNone, &reader), kNoError) << path;
    EXPECT_EQ(Reopen(reader, OpenAction::kOpenIfExists, kStatusDenyNone, &status), kNoError)
        << path;
    EXPECT_EQ(services_.KorClose(reader), kNoError);
    return status;
  }
  // Everything from the handle's position on.
  std::string ReadRest(FileHandle handle) {
    std::string contents;
    char buffer[64];
    std::uint32_t got = 0;
    while (services_.KorRead(handle, buffer, sizeof buffer, &got) == kNoError && got > 0)
      contents.append(buffer, got);
    return contents;
  }
  // Every name a search of `pattern` lists, in order; empty if it cannot.
  std::vector<std::string> List(const std::string& pattern, KorRc* rc = nullptr) {
    SearchHandle search = kNewSearchHandle;
    FindEntry entry;
    std::uint32_t count = 1;
    std::vector<std::string> names;
    const KorRc first = services_.KorFindFirst(pattern, &search, kFindEverything, &entry,
                                               kFindBufferLength, &count, InfoLevel::kStandard);
    if (rc != nullptr) *rc = first;
    if (first != kNoError) return names;
    do {
      names.push_back(std::string(entry.name) +
                      ((entry.attributes & kAttrDirectory) != 0 ? "/" : ""));
    } while (services_.KorFindNext(search, &entry, kFindBufferLength, &count) == kNoError);
    EXPECT_EQ(services_.KorFindClose(search), kNoError);
    return names;
  }

  testing::CurrentDirGuard cwd_;
  testing::TempDir dir_;
  WindowsServices services_;
};

}  // namespace kelvarix
