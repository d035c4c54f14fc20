// The tests of the Linux layer: what a test can see of a file, and a
// fixture with a drive root and a start directory of its own. Shared by the
// tests of its paths and codes, its files, attributes and status, and its
// system values.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/linux_services.h"
#include "tests/test_support_linux.h"

// Not in an unnamed namespace: the tests of every file that includes this
// must see one fixture class.
namespace kelvarix {

inline constexpr OpenMode kReadDenyNone = OpenMode::Reading(Sharing::kDenyNone);
inline constexpr OpenMode kWriteDenyAll = OpenMode::Writing(Sharing::kDenyReadWrite);

// ---- What a test can see of a file ----

inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "cannot stat " << path;
  return st;
}

inline mode_t ModeOf(const std::string& path) {
  return StatOf(path).st_mode & 07777;
}

inline void SetTimes(const std::string& path, timespec accessed, timespec modified) {
  const timespec times[2] = {accessed, modified};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A time to the nanosecond, in a form that compares and prints.
inline std::pair<std::int64_t, std::int64_t> Exact(const timespec& t) {
  return {t.tv_sec, t.tv_nsec};
}

// The layer with a drive root and a start directory of its own, used only
// through the services interface.
class LinuxServicesTest : public ::testing::Test {
 protected:
  LinuxServicesTest() : layer_(root_.path(), start_.path()) {}

  KorRc OpenToRead(const std::string& path, FileHandle* handle) {
    ActionTaken actionTaken = ActionTaken::kNone;
    return services_.KorOpen(path, handle, &actionTaken, 0, 0, OpenAction::kOpenIfExists,
                             kReadDenyNone, nullptr);
  }
  KorRc OpenToReplace(const std::string& path, FileHandle* handle, ActionTaken* actionTaken) {
    return services_.KorOpen(path, handle, actionTaken, 0, 0, OpenAction::kCreateOrReplace,
                             kWriteDenyAll, nullptr);
  }
  KorRc Query(const std::string& path, FileStatus* status) {
    return services_.KorQueryPathInfo(path, InfoLevel::kStandard, status, kFileStatusLength);
  }
  KorRc QueryOpen(FileHandle handle, FileStatus* status) {
    return services_.KorQueryFileInfo(handle, InfoLevel::kStandard, status, kFileStatusLength);
  }
  KorRc SetInfo(const std::string& path, const FileStatus& status) {
    return services_.KorSetPathInfo(path, InfoLevel::kStandard, &status, kFileStatusLength, 0);
  }
  // Reads the whole file in chunks of `chunk` bytes; `counts` gets the byte
  // count of every read, the final 0 included.
  std::string ReadInChunks(const std::string& path, std::uint32_t chunk,
                           std::vector<std::uint32_t>* counts) {
    FileHandle handle{};
    const KorRc opened = OpenToRead(path, &handle);
    EXPECT_EQ(opened, kNoError) << path;
    if (opened != kNoError) return "";
    std::string contents;
    std::vector<char> buffer(chunk);
    std::uint32_t got = 0;
    do {
      got = 0;
      const KorRc rc = services_.KorRead(handle, buffer.data(), chunk, &got);
      if (rc != kNoError) {
        ADD_FAILURE() << "KorRead gave " << rc;
        break;
      }
      counts->push_back(got);
      contents.append(buffer.data(), got);
    } while (got != 0);
    EXPECT_EQ(services_.KorClose(handle), kNoError);
    return contents;
  }

  testing::CurrentDirGuard cwd_;
  testing::TempDir root_;
  testing::TempDir start_;
  LinuxServices layer_;
  Services& services_ = layer_;
};

}  // namespace kelvarix
