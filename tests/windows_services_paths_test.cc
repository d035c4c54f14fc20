// The Windows layer's paths with real files: relative paths from the start
// directory, paths past the plain limit, the full path each spelling names,
// and the codes an open and the directory calls answer with.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/windows/wide_text.h"
#include "platform/windows/windows_paths.h"
#include "platform/windows/windows_services.h"
#include "tests/test_support.h"
#include "tests/windows_services_fixture.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// ---- Paths ----

TEST_F(WindowsServicesTest, RelativePathsKeepMeaningTheStartDirectory) {
  // Both directories hold a sub/f, told apart only by contents, so a path resolved from the wrong
  // directory would still open and show itself by what it reads.
  fs::create_directories(dir_.path() / "sub");
  WriteFile(dir_ / "sub/f", "start");
  TempDir elsewhere;
  fs::create_directories(elsewhere.path() / "sub");
  WriteFile(elsewhere / "sub/f", "elsewhere");
  // From here the current directory and the layer's start directory differ; had this call failed,
  // the checks below would prove nothing, hence the ASSERT.
  ASSERT_EQ(services_.KorSetCurrentDir(elsewhere.path().string()), kNoError);
  FileHandle handle{};
  ASSERT_EQ(Open("sub\\f", OpenAction::kOpenIfExists, kReadDenyNone, &handle), kNoError);
  char buffer[16] = {};
  std::uint32_t got = 0;
  EXPECT_EQ(services_.KorRead(handle, buffer, sizeof buffer, &got), kNoError);
  EXPECT_EQ(std::string(buffer, got), "start");
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  // The same file spelled with a forward slash. The two checks that follow show that a deletion,
  // too, goes from the start directory and spares the namesake in the current one.
  EXPECT_EQ(services_.KorDelete("sub/f"), kNoError);
  EXPECT_FALSE(fs::exists(dir_.path() / "sub/f"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "sub/f"));
}

TEST_F(WindowsServicesTest, PathsLongerThanThePlainLimitWorkThroughout) {
  std::string path = dir_.path().string();
  for (int i = 0; i < 12; ++i) {
    // Each level adds a separator and 40 letters, 41 characters; twelve make 492, so the test
    // directory's own path must bring at least 9 for the length check below to hold.
    path += "\\" + std::string(40, static_cast<char>('a' + i));
    ASSERT_TRUE(CreateDirectoryW(Wide("\\\\?\\" + path).c_str(), nullptr)) << path.size();
  }
  ASSERT_GT(path.size(), 500u);
  const std::string file = path + "\\long.txt";
  FileHandle handle{};
  ASSERT_EQ(Open(file, OpenAction::kCreateOrReplace, kWriteDenyAll, &handle), kNoError);
  std::uint32_t written = 0;
  EXPECT_EQ(services_.KorWrite(handle, "deep", 4, &written), kNoError);
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  FileStatus status;
  EXPECT_EQ(Query(file, &status), kNoError);
  EXPECT_EQ(status.size, 4u);
  // List puts "/" after a directory's name. The whole vector is compared, so the order counts and
  // an extra entry would fail.
  EXPECT_EQ(List(path + "\\*.*"), (std::vector<std::string>{"./", "../", "long.txt"}));
  EXPECT_EQ(services_.KorDelete(file), kNoError);
  // Works only after the file is deleted, since a directory must be empty to go; the eleven levels
  // above it stay.
  EXPECT_EQ(services_.KorDeleteDir(path), kNoError);
}

// The full path that a user's path names, from a start directory on a drive
// or on a network share (never from the current directory). A drive root
// whose letter is none, the erase job's root for a desktop that names no
// drive, is the start's own root.
struct PathCase {
  // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  const char* start;
  const char* path;
  // Compared exactly, case included: "e:desk" must give "e:\desk", with the drive letter as typed.
  const char* full;
};
// GoogleTest finds this by the argument's namespace, so it must stay beside PathCase; without it a
// failure would print the struct's bytes.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

// Needs no services fixture: SystemPath gets the start directory as an argument, and the test
// creates no files.
class WindowsPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(WindowsPathTest, APathIsTakenFromTheStartDirectory) {
  std::wstring full;
  ASSERT_TRUE(SystemPath(GetParam().path, Wide(GetParam().start), &full));
  std::string text;
  ASSERT_TRUE(Narrow(full, &text));
  EXPECT_EQ(text, GetParam().full);
}

// A rooted path keeps only the start's root: "\dir\desk" gives "D:\dir\desk" from "D:\s\t", but
// "\\srv\sh\dir\desk" from "\\srv\sh\s\t", where server and share together are the root. "e:desk"
// goes from that drive's root, not from a current directory on it.
INSTANTIATE_TEST_SUITE_P(
    Rules, WindowsPathTest,
    ::testing::Values(
        PathCase{"Relative", "D:\\s\\t", "desk", "D:\\s\\t\\desk"},
        PathCase{"DotRelative", "D:\\s\\t", ".\\desk\\..\\desk", "D:\\s\\t\\desk"},
        PathCase{"Rooted", "D:\\s\\t", "\\dir\\desk", "D:\\dir\\desk"},
        PathCase{"RootedWithSlashes", "D:\\s\\t", "/dir/desk", "D:\\dir\\desk"},
        PathCase{"DriveWithoutSeparator", "D:\\s\\t", "e:desk", "e:\\desk"},
        PathCase{"DriveRoot", "D:\\s\\t", "E:\\", "E:\\"},
        PathCase{"RootWithADot", "D:\\s\\t", ".:\\", "D:\\"},
        PathCase{"RootWithASlash", "D:\\s\\t", "/:/", "D:\\"},
        PathCase{"NetworkPath", "D:\\s\\t", "\\\\srv\\sh\\desk", "\\\\srv\\sh\\desk"},
        PathCase{"RelativeOnAShare", "\\\\srv\\sh\\s", "desk", "\\\\srv\\sh\\s\\desk"},
        PathCase{"RootedOnAShare", "\\\\srv\\sh\\s\\t", "\\dir\\desk", "\\\\srv\\sh\\dir\\desk"},
        PathCase{"RootWithADotOnAShare", "\\\\srv\\sh\\s", ".:\\", "\\\\srv\\sh\\"}),
    [](const auto& i) { return std::string(i.param.name); });

struct CodeCase {
  const char* name;
  std::string path;  // in the test directory, which holds "f" and "d\"
  OpenAction action;
  KorRc expected;
  // Why, where the layer refused it itself; else the system's description says it.
  const char* description = "";
};
void PrintTo(const CodeCase& c, std::ostream* os) {
  *os << c.name;
}

class WindowsServicesCodeTest : public WindowsServicesTest,
                                public ::testing::WithParamInterface<CodeCase> {};

TEST_P(WindowsServicesCodeTest, AnOpenAnswersWithTheCodeTheProgramKnows) {
  WriteFile(dir_ / "f", "f");
  fs::create_directory(dir_.path() / "d");
  // Only kOpenIfExists is tried as a deny-none read; the actions that may create a file ask for
  // writing with deny-all.
  EXPECT_EQ(TryOpen(GetParam().path,
                    GetParam().action == OpenAction::kOpenIfExists ? kReadDenyNone : kWriteDenyAll,
                    GetParam().action),
            GetParam().expected);
  // Checked for the empty default too: a case without a description fails if the layer gives a
  // reason of its own.
  EXPECT_EQ(services_.DescriptionOfRefusal(GetParam().expected), GetParam().description);
}

// A missing name gives 110 where its directory exists and 3 where the directory is missing too. An
// existing directory "d" gives 5 to an open or a replace, but 80 to kCreateIfNew, which fails on
// anything already there. The empty path counts as a missing file, not as the start directory,
// which would give 5.
INSTANTIATE_TEST_SUITE_P(
    Codes, WindowsServicesCodeTest,
    ::testing::Values(
        CodeCase{"MissingFile", "missing", OpenAction::kOpenIfExists, KorRc{110}},
        CodeCase{"MissingDirectory", "nodir\\missing", OpenAction::kOpenIfExists, KorRc{3}},
        CodeCase{"ADirectory", "d", OpenAction::kOpenIfExists, KorRc{5}, "Is a directory"},
        CodeCase{"ADevice", "NUL", OpenAction::kOpenIfExists, KorRc{5}, "Not a file on a disk"},
        CodeCase{"EmptyPath", "", OpenAction::kOpenIfExists, KorRc{110}},
        CodeCase{"CreateInAMissingDirectory", "nodir\\new", OpenAction::kCreateOrReplace, KorRc{3}},
        CodeCase{"CreateOverADirectory", "d", OpenAction::kCreateOrReplace, KorRc{5},
                 "Is a directory"},
        CodeCase{"CreateNewOverAFile", "f", OpenAction::kCreateIfNew, KorRc{80}},
        CodeCase{"CreateNewOverADirectory", "d", OpenAction::kCreateIfNew, KorRc{80}},
        CodeCase{"CreateNewInAMissingDirectory", "nodir\\new", OpenAction::kCreateIfNew, KorRc{3}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(WindowsServicesTest, DirectoriesAnswerWithTheCodesTheProgramTestsFor) {
  WriteFile(dir_ / "f", "f");
  fs::create_directories(dir_.path() / "full/x");
  EXPECT_EQ(services_.KorSetCurrentDir("missing"), kErrorPathNotFound);
  EXPECT_EQ(services_.KorSetCurrentDir("f"), kErrorPathNotFound);  // a file is no directory
  KorRc rc = kNoError;
  // A failed search and one that finds nothing both return an empty list, so the code has to come
  // back through `rc`.
  List("missing\\*.*", &rc);
  EXPECT_EQ(rc, kErrorPathNotFound);
  EXPECT_EQ(services_.KorDeleteDir("full"), kErrorDirectoryNotEmpty);
  // Here a missing name is a missing file, unlike the same name given to KorSetCurrentDir above.
  EXPECT_EQ(services_.KorDelete("missing"), kErrorFileNotFound);
}

}  // namespace
}  // namespace kelvarix
