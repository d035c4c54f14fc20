/*
 * Checks how a user's path text becomes a host path, and how trailing separators are dropped from
 * one. The translation runs as a parameterized test: each table row supplies an input with the
 * anchor and path it must give. The trimming loops over its own table of pairs within one test.
 */
#include "platform/linux/host_paths.h"

#include <gtest/gtest.h>

namespace kelvarix {
namespace {

struct PathCase {
  const char* name;
  // A std::string rather than a C string, so that a row can carry a NUL within its text, as
  // EmbeddedNul does with an explicit length of 3.
  std::string userPath;
  PathAnchor anchor;
  std::string path;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name when a case fails,
// instead of dumping the struct's bytes.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

class TranslatePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(TranslatePathTest, NamesTheHostFile) {
  const HostPath host = TranslatePath(GetParam().userPath);
  EXPECT_EQ(host.anchor, GetParam().anchor);
  EXPECT_EQ(host.path, GetParam().path);
}

// A letter and a colon always mean a drive, so "C:x" gives "x" under the drive root. After any
// other character the colon counts only with a separator behind it: "7:/" is a root, but "1:abc"
// stays a relative host name. A drive with nothing after it gives ".", never an empty path. The
// names become test name suffixes, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranslatePathTest,
    ::testing::Values(
        PathCase{"DrivePath", "C:\\DESKTOP", PathAnchor::kDriveRoot, "DESKTOP"},
        PathCase{"DrivePathKeepsCase", "d:\\save\\b.ini", PathAnchor::kDriveRoot, "save/b.ini"},
        PathCase{"DrivePathForwardSlashes", "C:/a/b", PathAnchor::kDriveRoot, "a/b"},
        PathCase{"DriveWithoutSeparator", "C:x", PathAnchor::kDriveRoot, "x"},
        PathCase{"BareDrive", "C:", PathAnchor::kDriveRoot, "."},
        PathCase{"DriveRoot", "C:\\", PathAnchor::kDriveRoot, "."},
        PathCase{"RootFromSlash", "/:\\", PathAnchor::kDriveRoot, "."},
        PathCase{"RootFromDot", ".:\\", PathAnchor::kDriveRoot, "."},
        PathCase{"RootFromDigitAndSlash", "7:/", PathAnchor::kDriveRoot, "."},
        PathCase{"ColonAfterNonLetterIsHostPath", "1:abc", PathAnchor::kStartDirectory, "1:abc"},
        PathCase{"HostAbsolute", "/home/ann/.desktop", PathAnchor::kHostAbsolute,
                 "/home/ann/.desktop"},
        PathCase{"HostAbsoluteBackslash", "\\tmp\\x", PathAnchor::kHostAbsolute, "/tmp/x"},
        PathCase{"Relative", "desk\\sub", PathAnchor::kStartDirectory, "desk/sub"},
        PathCase{"RelativeDots", "../up", PathAnchor::kStartDirectory, "../up"},
        PathCase{"Empty", "", PathAnchor::kNoFile, ""},
        PathCase{"EmbeddedNul", std::string("a\0b", 3), PathAnchor::kNoFile, ""},
        PathCase{"HighBytesKept", "C:\\\xe9t\xe9", PathAnchor::kDriveRoot, "\xe9t\xe9"}),
    [](const auto& info) { return std::string(info.param.name); });

// Trailing slashes and "." parts go repeatedly: "desk/./" loses its slash, then "/.", and leaves
// "desk". A path made only of these keeps "/" or ".", and ".." stays because it names another
// directory.
TEST(WithoutTrailingSeparatorsTest, LeavesTheLastPartAsNamed) {
  const std::pair<std::string, std::string> cases[] = {{"desk", "desk"},
                                                       {"desk/", "desk"},
                                                       {"desk//", "desk"},
                                                       {"desk/.", "desk"},
                                                       {"desk/./", "desk"},
                                                       {"desk//.//.", "desk"},
                                                       {"a/b/./", "a/b"},
                                                       {"/", "/"},
                                                       {"//", "/"},
                                                       {"/.", "/"},
                                                       {"/./", "/"},
                                                       {".", "."},
                                                       {"./", "."},
                                                       {"./.", "."},
                                                       {"desk/..", "desk/.."},
                                                       {"..", ".."},
                                                       {".hidden/", ".hidden"}};
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(WithoutTrailingSeparators(path), expected) << path;
}

}  // namespace
}  // namespace kelvarix
