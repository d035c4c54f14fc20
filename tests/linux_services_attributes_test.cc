// The DOS attributes through the Linux layer: kept in the permission bits
// and the user.DOSATTRIB record, changed by an ordinary user on her read-only
// file, and read from every form of the record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/linux/linux_services.h"
#include "tests/linux_services_fixture.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::DosText;
using testing::kNobody;
using testing::kNoGroup;
using testing::RunUnprivileged;
using testing::SetDosAttrib;
using testing::WriteFile;

// ---- Attributes ----

struct SetAttributesCase {
  // Becomes the last part of the generated test name, so it must be unique within the suite and
  // hold only letters, digits or underscores.
  const char* name;
  mode_t mode;
  const char* dosAttrib;  // before; "" for none
  std::uint32_t attributes;
  mode_t expectedMode;
  const char* expectedDosAttrib;
  // Differs from `attributes` where a bit is not kept: 0x10 set on a regular file reads back as
  // 0x00.
  std::uint32_t expectedAttributes;
};
// GoogleTest finds this by argument-dependent lookup and shows the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const SetAttributesCase& c, std::ostream* os) {
  *os << c.name;
}

class LinuxServicesSetAttributesTest : public LinuxServicesTest,
                                       public ::testing::WithParamInterface<SetAttributesCase> {};

// Each case prepares a file with a mode and perhaps a record, sets one attribute word through the
// layer, then checks the mode, the record text and the word read back.
TEST_P(LinuxServicesSetAttributesTest, KeepsThemInTheModeAndTheExtendedAttribute) {
  const SetAttributesCase& c = GetParam();
  const std::string path = start_ / "f";
  WriteFile(path, "contents");
  // The record goes on before the mode is applied: with 0444 already in place, a user other than
  // root could not write the extended attribute.
  if (*c.dosAttrib != '\0') SetDosAttrib(path, c.dosAttrib);
  chmod(path.c_str(), c.mode);

  // The status is queried first so that SetInfo gets the file's own values in every other field,
  // and the attribute word is the one thing changed.
  FileStatus status;
  ASSERT_EQ(Query("f", &status), kNoError);
  status.attributes = c.attributes;
  ASSERT_EQ(SetInfo("f", status), kNoError);
  EXPECT_EQ(ModeOf(path), c.expectedMode) << std::oct << ModeOf(path);
  EXPECT_EQ(DosText(path), c.expectedDosAttrib);
  ASSERT_EQ(Query("f", &status), kNoError);
  EXPECT_EQ(status.attributes, c.expectedAttributes);
}

// In the read-only cases all three write bits go, so 0666 and 0664 both become 0444. Clearing the
// attribute gives back the owner's bit alone: 0444 becomes 0644, not 0666. Setting no attributes
// leaves a record of "0x0" rather than removing it.
INSTANTIATE_TEST_SUITE_P(
    Layer, LinuxServicesSetAttributesTest,
    ::testing::Values(
        SetAttributesCase{"HiddenSystemArchive", 0644, "", 0x26, 0644, "0x26", 0x26},
        SetAttributesCase{"ReadOnlyClearsEveryWriteBitAndIsRecorded", 0666, "", 0x01, 0444, "0x1",
                          0x01},
        SetAttributesCase{"ReadOnlyAndHidden", 0664, "", 0x03, 0444, "0x3", 0x03},
        SetAttributesCase{"ClearingReadOnlyGivesTheOwnerWrite", 0444, "", 0x00, 0644, "0x0", 0x00},
        SetAttributesCase{"ClearingReadOnlyKeptInTheRecordAlone", 0644, "0x21", 0x20, 0644, "0x20",
                          0x20},
        SetAttributesCase{"ReadOnlyOfAWritableFileWithARecord", 0644, "0x20", 0x21, 0444, "0x21",
                          0x21},
        SetAttributesCase{"NoneKeepsARecordOfNone", 0644, "0x6", 0x00, 0644, "0x0", 0x00},
        SetAttributesCase{"ReadOnlyFileGetsANewValue", 0444, "0x2", 0x05, 0444, "0x5", 0x05},
        SetAttributesCase{"DirectoryBitIsNotKeptForAFile", 0644, "", 0x10, 0644, "0x0", 0x00}),
    [](const auto& info) { return std::string(info.param.name); });

// The order of the steps matters only where the permission bits bind: an
// extended attribute can be written only while the owner may write.
TEST_F(LinuxServicesTest, AReadOnlyFileOfAnOrdinaryUserChangesItsAttributes) {
  struct Step {
    std::uint32_t attributes;
    mode_t expectedMode;
    const char* expectedDosAttrib;
  };
  // Each step starts from what the one before left. The second therefore replaces 0x3 with 0x5 on
  // a file already at 0444, and the third must make it writable again while recording "0x0".
  const Step steps[] = {{kAttrReadOnly | kAttrHidden, 0444, "0x3"},
                        {kAttrReadOnly | kAttrSystem, 0444, "0x5"},
                        {0, 0644, "0x0"}};
  constexpr std::size_t kSteps = std::size(steps);
  // Filled in by the unprivileged function and checked after it returns. Fixed arrays keep every
  // value inside the struct, with no pointers to memory elsewhere.
  struct Results {
    KorRc rc[kSteps] = {};
    mode_t mode[kSteps] = {};
    char dosAttrib[kSteps][16] = {};
  };
  // The unprivileged user must be able to create a file in the start directory, which root owns
  // when the tests run as root.
  if (testing::IsRoot()) {
    ASSERT_EQ(chown(start_.path().c_str(), kNobody, kNoGroup), 0);
  }
  const std::string dir = start_.path();
  const auto results = RunUnprivileged<Results>([&](Results& r) {
    LinuxServices layer(dir, dir);
    Services& services = layer;
    // Created inside the unprivileged function, so the file belongs to the user who then changes
    // its attributes.
    WriteFile(dir + "/f", "contents");
    chmod((dir + "/f").c_str(), 0644);
    for (std::size_t i = 0; i < kSteps; ++i) {
      FileStatus status;
      r.rc[i] = services.KorQueryPathInfo("f", InfoLevel::kStandard, &status, kFileStatusLength);
      status.attributes = steps[i].attributes;
      // The set runs only after a successful query, so `rc` keeps the first failure of the step.
      // Mode and record are stored either way.
      if (r.rc[i] == kNoError) {
        r.rc[i] = services.KorSetPathInfo("f", InfoLevel::kStandard, &status, kFileStatusLength, 0);
      }
      r.mode[i] = ModeOf(dir + "/f");
      std::snprintf(r.dosAttrib[i], sizeof r.dosAttrib[i], "%s", DosText(dir + "/f").c_str());
    }
  });
  ASSERT_TRUE(results.has_value());
  for (std::size_t i = 0; i < kSteps; ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(results->rc[i], kNoError);
    EXPECT_EQ(results->mode[i], steps[i].expectedMode);
    EXPECT_STREQ(results->dosAttrib[i], steps[i].expectedDosAttrib);
  }
}

// Samba's blob of `version` 4 or 5: an empty text padded to an even length,
// the version as 16 and as 32 bits, a word of valid flags, the attribute
// word, then timestamps.
std::string SambaBlob(std::uint16_t version, std::uint32_t attributes) {
  // Offsets that follow: text 0 to 1, short version 2 to 3, long version 4 to 7, flags 8 to 11,
  // attributes 12 to 15, then 16 zero bytes, 32 in all.
  std::string blob(2, '\0');
  // Appends the low byte first whatever the host's byte order: 0x26 becomes 26 00 00 00.
  auto put32 = [&blob](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  blob += static_cast<char>(version & 0xFF);
  blob += static_cast<char>(version >> 8);
  put32(version);
  put32(1);
  put32(attributes);
  blob += std::string(16, '\0');
  return blob;
}

struct ReadAttributesCase {
  const char* name;
  bool directory;
  mode_t mode;
  // A std::string, not a C string, because the blob and one text case contain NUL bytes that must
  // reach the file.
  std::string dosAttrib;  // "" for none
  std::uint32_t attributes;
};
void PrintTo(const ReadAttributesCase& c, std::ostream* os) {
  *os << c.name;
}

class LinuxServicesReadAttributesTest : public LinuxServicesTest,
                                        public ::testing::WithParamInterface<ReadAttributesCase> {};

TEST_P(LinuxServicesReadAttributesTest, ReportsTheAttributeWord) {
  const ReadAttributesCase& c = GetParam();
  const std::string path = start_ / "e";
  if (c.directory) {
    fs::create_directory(path);
  } else {
    WriteFile(path, "contents");
  }
  // As in the test above, the record is written while the owner still may; the 0555 directory case
  // depends on it.
  if (!c.dosAttrib.empty()) SetDosAttrib(path, c.dosAttrib);
  chmod(path.c_str(), c.mode);

  FileStatus status;
  ASSERT_EQ(Query("e", &status), kNoError);
  EXPECT_EQ(status.attributes, c.attributes) << "by path";
  // The part by handle opens the entry for reading, which is done for regular files only.
  if (c.directory) return;
  FileHandle handle{};
  ASSERT_EQ(OpenToRead("e", &handle), kNoError);
  EXPECT_EQ(QueryOpen(handle, &status), kNoError);
  EXPECT_EQ(status.attributes, c.attributes) << "by handle";
  EXPECT_EQ(services_.KorClose(handle), kNoError);
}

// Read-only comes from the mode or the record, and only the owner's write bit counts: 0466 gives
// 0x01. The directory bit follows the type, so 0555 with "0x2" on a directory gives 0x10 + 0x02 +
// 0x01 = 0x13. Text without a prefix is still hexadecimal: "26" is 0x26, not 26. The explicit
// length 4 keeps the NUL after "0x6".
INSTANTIATE_TEST_SUITE_P(
    Layer, LinuxServicesReadAttributesTest,
    ::testing::Values(
        ReadAttributesCase{"Plain", false, 0644, "", 0x00},
        ReadAttributesCase{"ReadOnlyFromTheMode", false, 0444, "", 0x01},
        ReadAttributesCase{"ReadOnlyWhenOnlyTheOwnerMayNotWrite", false, 0466, "", 0x01},
        ReadAttributesCase{"PlainText", false, 0644, "0x22", 0x22},
        ReadAttributesCase{"PlainTextWithNul", false, 0644, std::string("0x6\0", 4), 0x06},
        ReadAttributesCase{"SambaBlob", false, 0644, SambaBlob(5, 0x26), 0x26},
        ReadAttributesCase{"ReadOnlyFromTheRecordAlone", false, 0644, "0x21", 0x21},
        ReadAttributesCase{"HexWithoutPrefix", false, 0644, "26", 0x26},
        ReadAttributesCase{"HexWithLeadingZeros", false, 0644, "0x000000026", 0x26},
        ReadAttributesCase{"DirectoryOnlyFromTheType", false, 0644, "0x10", 0x00},
        ReadAttributesCase{"Unreadable", false, 0644, "junk", 0x00},
        ReadAttributesCase{"Directory", true, 0755, "", 0x10},
        ReadAttributesCase{"HiddenReadOnlyDirectory", true, 0555, "0x2", 0x13}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvarix
