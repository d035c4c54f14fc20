// File status through the Linux layer: dates packed in local time, sizes
// clamped to 32 bits, and the stamp a copy writes from its source's record:
// exact times and the source's mode, packed times, the creation time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/dos_record.h"
#include "platform/linux/linux_services.h"
#include "tests/linux_services_fixture.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::DosAttrib;
using testing::DosText;
using testing::kNobody;
using testing::kNoGroup;
using testing::SetDosAttrib;
using testing::WriteFile;
constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;

// The FAT packing of a calendar date and a time of day, written out here so
// that the expectations do not borrow the layer's own packing.
constexpr std::uint16_t FatDate(int year, int month, int day) {
  return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr std::uint16_t FatTime(int hour, int minute, int second) {
  return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// ---- File status ----

class LinuxServicesStatusTest : public LinuxServicesTest {
 protected:
  const testing::LocalZone zone_{"Europe/Berlin"};
};

TEST_F(LinuxServicesStatusTest, DatesAreFatPackedInLocalTime) {
  const std::string path = start_ / "f";
  WriteFile(path, "contents");
  // 2024-01-10 08:00:00 CET and 2024-07-15 13:45:31 CEST.
  SetTimes(path, {1704870000, 500}, {1721043931, 999999999});

  FileStatus status;
  ASSERT_EQ(Query("f", &status), kNoError);
  EXPECT_EQ(status.lastAccessDate, FatDate(2024, 1, 10));
  EXPECT_EQ(status.lastAccessTime, FatTime(8, 0, 0));
  EXPECT_EQ(status.lastWriteDate, FatDate(2024, 7, 15));
  EXPECT_EQ(status.lastWriteTime, FatTime(13, 45, 30));

  // Creation: the birth time where the file system keeps one.
  struct statx sx {};
  ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx), 0);
  // Else the earlier of the access and write times, as Samba shows it.
  ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME | STATX_ATIME, &sx), 0);
  const time_t created = (sx.stx_mask & STATX_BTIME) != 0
                             ? sx.stx_btime.tv_sec
                             : std::min(sx.stx_atime.tv_sec, sx.stx_mtime.tv_sec);
  std::tm local{};
  ASSERT_NE(localtime_r(&created, &local), nullptr);
  EXPECT_EQ(status.creationDate, FatDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday));
  EXPECT_EQ(status.creationTime, FatTime(local.tm_hour, local.tm_min, local.tm_sec));
}

TEST_F(LinuxServicesStatusTest, SizesAreClampedTo32Bits) {
  const std::string path = start_ / "sparse";
  WriteFile(path, "");
  for (const std::uint64_t size : {kFourGiB - 2, kFourGiB + 5}) {
    SCOPED_TRACE(size);
    fs::resize_file(path, size);
    FileStatus status;
    ASSERT_EQ(Query("sparse", &status), kNoError);
    EXPECT_EQ(status.size, size < kFourGiB ? size : 0xFFFFFFFFu);
    EXPECT_EQ(status.allocatedSize, StatOf(path).st_blocks * 512);
  }

  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const bool allocated = fallocate(fd, 0, 0, static_cast<off_t>(kFourGiB + 4096)) == 0;
  close(fd);
  if (!allocated) GTEST_SKIP() << "cannot allocate more than 4 GiB here";
  FileStatus status;
  ASSERT_EQ(Query("sparse", &status), kNoError);
  EXPECT_EQ(status.allocatedSize, 0xFFFFFFFFu);
}

// What a copy does: query the source, write the record onto the copy.
struct StampCase {
  const char* name;
  mode_t sourceMode;
  bool toggleReadOnly;
  bool copyOfAnotherOwner;
  bool copyOfAnotherGroup;
  mode_t expectedMode;
};
void PrintTo(const StampCase& c, std::ostream* os) {
  *os << c.name;
}

// A source with distinctive times, mode and DOS attributes, and a copy with
// others.
class LinuxServicesStampTest : public LinuxServicesStatusTest {
 protected:
  static constexpr timespec kSourceAccessed{1600000001, 123456789};
  static constexpr timespec kSourceModified{1500000003, 987654321};
  static constexpr timespec kCopyTime{1000000000, 5};

  void SetUp() override {
    WriteFile(start_ / "source", "source");
    SetDosAttrib(start_ / "source", "0x2");
    chmod((start_ / "source").c_str(), 0640);
    SetTimes(start_ / "source", kSourceAccessed, kSourceModified);
    WriteFile(start_ / "copy", "copy");
    chmod((start_ / "copy").c_str(), 0600);
    SetTimes(start_ / "copy", kCopyTime, kCopyTime);
  }
};

class LinuxServicesStampCaseTest : public LinuxServicesStampTest,
                                   public ::testing::WithParamInterface<StampCase> {};

TEST_P(LinuxServicesStampCaseTest, AnUnchangedRecordGivesExactTimesAndTheSourcesMode) {
  const StampCase& c = GetParam();
  if ((c.copyOfAnotherOwner || c.copyOfAnotherGroup) && !testing::IsRoot()) {
    GTEST_SKIP() << "giving the copy another owner needs root";
  }
  const std::string source = start_ / "source", copy = start_ / "copy";
  ASSERT_EQ(chmod(source.c_str(), c.sourceMode), 0);
  ASSERT_EQ(chown(copy.c_str(), c.copyOfAnotherOwner ? kNobody : geteuid(),
                  c.copyOfAnotherGroup ? kNoGroup : getegid()),
            0);

  FileStatus status;
  ASSERT_EQ(Query("source", &status), kNoError);
  if (c.toggleReadOnly) status.attributes ^= kAttrReadOnly;
  ASSERT_EQ(SetInfo("copy", status), kNoError);

  const struct stat st = StatOf(copy);
  EXPECT_EQ(Exact(st.st_atim), Exact(kSourceAccessed));
  EXPECT_EQ(Exact(st.st_mtim), Exact(kSourceModified));
  EXPECT_EQ(st.st_mode & 07777, c.expectedMode) << std::oct << (st.st_mode & 07777);
  EXPECT_EQ(DosText(copy), (c.expectedMode & 0200) == 0 ? "0x3" : "0x2");
}

INSTANTIATE_TEST_SUITE_P(
    Layer, LinuxServicesStampCaseTest,
    ::testing::Values(
        StampCase{"KeepsTheSourcesMode", 0640, false, false, false, 0640},
        StampCase{"SettingReadOnlyClearsEveryWriteBit", 0666, true, false, false, 0444},
        StampCase{"ClearingReadOnlyAddsOnlyTheOwnersWrite", 0444, true, false, false, 0644},
        StampCase{"SetUidKeptForTheSameOwner", 04755, false, false, false, 04755},
        StampCase{"SetUidDroppedForAnotherOwner", 04755, false, true, false, 0755},
        StampCase{"SetGidDroppedForAnotherGroup", 02755, false, false, true, 0755},
        StampCase{"SetGidKeptForTheSameGroup", 06755, false, true, false, 02755}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxServicesStampTest, AChangedRecordGivesThePackedTimes) {
  FileStatus status;
  ASSERT_EQ(Query("source", &status), kNoError);
  status.lastWriteDate = FatDate(2020, 3, 1);
  status.lastWriteTime = FatTime(10, 20, 30);  // CET: 09:20:30 UTC
  ASSERT_EQ(SetInfo("copy", status), kNoError);

  const struct stat st = StatOf(start_ / "copy");
  EXPECT_EQ(Exact(st.st_mtim), Exact({1583054430, 0}));
  // The access time went through the packing too: 2-second units.
  EXPECT_EQ(Exact(st.st_atim), Exact({kSourceAccessed.tv_sec - 1, 0}));
  // The source's permission bits travel only with its exact times.
  EXPECT_EQ(ModeOf(start_ / "copy"), 0600u);
}

// The creation time that the copy's record holds, in seconds and
// nanoseconds; nothing where it holds none.
std::optional<std::pair<std::int64_t, std::uint32_t>> RecordedCreation(const std::string& path) {
  const auto said = ParseDosAttrib(DosAttrib(path));
  if (!said || !said->created) return std::nullopt;
  return std::make_pair(said->created->seconds, said->created->nanoseconds);
}

// Linux keeps no creation time that a program may set: the record carries
// it, from the source's record where it has one, else from its birth time.
TEST_F(LinuxServicesStampTest, TheCreationTimeTravelsInTheRecord) {
  const std::string source = start_ / "source", copy = start_ / "copy";
  struct statx sx {};
  ASSERT_EQ(statx(AT_FDCWD, source.c_str(), 0, STATX_BTIME, &sx), 0);
  FileStatus status, copied;
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    ASSERT_EQ(Query("source", &status), kNoError);
    ASSERT_EQ(SetInfo("copy", status), kNoError);
    EXPECT_EQ(RecordedCreation(copy), std::make_pair(static_cast<std::int64_t>(sx.stx_btime.tv_sec),
                                                     (sx.stx_btime.tv_nsec / 100) * 100));
  }

  // A source whose record holds 2001-02-03 04:05:06.1234567 UTC.
  SetDosAttrib(source, FormatDosAttrib(0x22, {981173106, 123456700}));
  ASSERT_EQ(Query("source", &status), kNoError);
  EXPECT_EQ(status.creationDate, FatDate(2001, 2, 3));  // 05:05:06 CET
  EXPECT_EQ(status.creationTime, FatTime(5, 5, 6));
  status.attributes |= kAttrArchive;
  ASSERT_EQ(SetInfo("copy", status), kNoError);
  EXPECT_EQ(RecordedCreation(copy), std::make_pair(std::int64_t{981173106}, 123456700u));
  ASSERT_EQ(Query("copy", &copied), kNoError);
  EXPECT_EQ(copied.creationDate, status.creationDate);
  EXPECT_EQ(copied.creationTime, status.creationTime);

  // A creation date changed in the record is the one written.
  status.creationDate = FatDate(2019, 12, 31);
  status.creationTime = FatTime(23, 59, 58);  // CET: 22:59:58 UTC
  ASSERT_EQ(SetInfo("copy", status), kNoError);
  EXPECT_EQ(RecordedCreation(copy), std::make_pair(std::int64_t{1577833198}, 0u));
}

}  // namespace
}  // namespace kelvarix
