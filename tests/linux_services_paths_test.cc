// The Linux layer's paths: drive paths, host paths and relative ones, each
// named under its own base, and the codes the layer answers for what a path
// names (missing, no file, too long, empty).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/linux_services.h"
#include "tests/linux_services_fixture.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// ---- Paths ----

enum class Base { kDriveRoot, kStartDirectory };

// One spelling of a path and the place it must lead to. The test works out the host file from
// `base` and `hostPath` without the layer's help, so `hostPath` is written the host's way, with
// slashes.
struct PathCase {
  const char* name;
  std::string userPath;  // "{start}" stands for the start directory's absolute path
  Base base;
  std::string hostPath;  // under `base`; "" for the base itself
};
// Lets GoogleTest name the case in a failure message; without it the parameter would be shown as a
// dump of its bytes.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

// Names that exist under the drive root and under the start directory alike,
// each file with its own contents, so that a path resolved against the
// wrong place reaches a different file.
class LinuxServicesPathTest : public LinuxServicesTest,
                              public ::testing::WithParamInterface<PathCase> {
 protected:
  // Four names under two bases make eight files, each holding its own full host path, so the
  // contents alone tell which one was read. "a/b" and "A/b" differ only in case and catch a lookup
  // that folds it.
  void SetUp() override {
    for (const TempDir* base : {&root_, &start_}) {
      for (const std::string name : {"a/b", "A/b", "x", "sub/x"}) {
        const fs::path path = base->path() / name;
        fs::create_directories(path.parent_path());
        WriteFile(path, path.string());
      }
    }
  }
  // For example, kDriveRoot with "a/b" gives a/b below root_, and an empty path gives the base
  // directory itself.
  std::string ExpectedPath(Base base, const std::string& path) const {
    const TempDir& dir = base == Base::kDriveRoot ? root_ : start_;
    return path.empty() ? dir.path().string() : dir / path;
  }
};

// Files are compared by device and inode number, so the spelling of a path does not matter. A
// regular file is read as well, because opening must resolve a path just as querying does.
TEST_P(LinuxServicesPathTest, NamesTheFileUnderItsBase) {
  // The process moves to the drive root, where namesakes of the relative
  // names wait.
  ASSERT_EQ(services_.KorSetCurrentDir("C:\\"), kNoError);
  // The relative cases prove something only from here on: a layer that went by the process's
  // directory would now find x below root_ instead of the one below start_.
  ASSERT_TRUE(fs::equivalent(fs::current_path(), root_.path()));

  std::string userPath = GetParam().userPath;
  const std::size_t marker = userPath.find("{start}");
  // The start directory gets its name at run time, so the table holds a marker instead; 7 is the
  // length of "{start}".
  if (marker != std::string::npos) userPath.replace(marker, 7, start_.path().string());
  const std::string expected = ExpectedPath(GetParam().base, GetParam().hostPath);

  FileStatus status;
  ASSERT_EQ(Query(userPath, &status), kNoError) << userPath;
  const struct stat st = StatOf(expected);
  EXPECT_EQ(status.host.volume, st.st_dev);
  EXPECT_EQ(status.host.file, st.st_ino) << userPath << " should be " << expected;
  // The drive root cases lead to a directory, which has no contents to compare.
  if (S_ISREG(st.st_mode)) {
    std::vector<std::uint32_t> counts;
    EXPECT_EQ(ReadInChunks(userPath, 4096, &counts), ReadFile(expected));
  }
}

// C, d, a slash and a dot before the colon all lead to the one drive root. Backslashes separate
// names in host paths too, not just in drive paths. The last argument makes the case's name a part
// of the test's name, so names must be unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Layer, LinuxServicesPathTest,
    ::testing::Values(
        PathCase{"DrivePath", "C:\\a\\b", Base::kDriveRoot, "a/b"},
        PathCase{"DrivePathWithSlashesOnAnotherDrive", "d:/a/b", Base::kDriveRoot, "a/b"},
        PathCase{"DrivePathKeepsTheCaseOfNames", "C:\\A\\b", Base::kDriveRoot, "A/b"},
        PathCase{"DriveRoot", "C:\\", Base::kDriveRoot, ""},
        PathCase{"RootFromSlashColon", "/:\\", Base::kDriveRoot, ""},
        PathCase{"RootFromDotColon", ".:/", Base::kDriveRoot, ""},
        PathCase{"HostAbsolute", "{start}/sub/x", Base::kStartDirectory, "sub/x"},
        PathCase{"HostAbsoluteWithBackslashes", "{start}\\sub\\x", Base::kStartDirectory, "sub/x"},
        PathCase{"Relative", "x", Base::kStartDirectory, "x"},
        PathCase{"RelativeWithBackslash", "sub\\x", Base::kStartDirectory, "sub/x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxServicesTest, SetCurrentDirMovesTheProcessButRelativePathsKeepTheStart) {
  // With sub/sub in place, a second "sub" taken from the process's directory would succeed as
  // well, and only the comparison of directories shows the wrong base.
  fs::create_directories(start_.path() / "sub" / "sub");
  fs::create_directories(root_.path() / "sub");

  ASSERT_EQ(services_.KorSetCurrentDir("sub"), kNoError);
  EXPECT_TRUE(fs::equivalent(fs::current_path(), start_.path() / "sub"));
  // Again "sub": of the start directory, not of the one the process is in.
  ASSERT_EQ(services_.KorSetCurrentDir("sub"), kNoError);
  EXPECT_TRUE(fs::equivalent(fs::current_path(), start_.path() / "sub"));
  ASSERT_EQ(services_.KorSetCurrentDir("C:\\sub"), kNoError);
  EXPECT_TRUE(fs::equivalent(fs::current_path(), root_.path() / "sub"));
}

// ---- Return codes ----

enum class Call {
  // The two opens hand out a handle, which Invoke has to close; the other calls leave nothing to
  // release.
  kOpenToRead,
  kOpenToReplace,
  kQueryPathInfo,
  kSetPathInfo,
  kSetCurrentDir,
  kDelete,
  kDeleteDir,
};

// `path` counts from the start directory unless it names a drive or begins with a slash.
struct CodeCase {
  const char* name;
  Call call;
  std::string path;
  KorRc code;
};
void PrintTo(const CodeCase& c, std::ostream* os) {
  *os << c.name;
}

// Everything below the start directory, for checking that a refused call
// left it as it was.
std::set<std::string> TreeOf(const fs::path& dir) {
  // An entry becomes its relative path, the number of its file type and, for a regular file, its
  // size, which is 8 for "d/f". Creating, removing, emptying or replacing by another kind of file
  // changes the set; a new mode or time does not.
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.insert(fs::relative(entry.path(), dir).string() + " " +
                 std::to_string(static_cast<int>(entry.symlink_status().type())) + " " +
                 (entry.is_regular_file() ? std::to_string(entry.file_size()) : ""));
  }
  return names;
}

// A start directory with a file in a directory, a plain file, a pipe and a
// socket; every service reachable by one call.
class LinuxServicesCallTest : public LinuxServicesTest {
 protected:
  void SetUp() override {
    fs::create_directories(start_.path() / "d");
    WriteFile(start_ / "d/f", "contents");
    WriteFile(start_ / "file", "contents");
    ASSERT_EQ(mkfifo((start_ / "fifo").c_str(), 0644), 0);
    // An ASSERT inside MakeSocket returns only from MakeSocket, so the failure has to be checked
    // for here to stop SetUp too.
    ASSERT_NO_FATAL_FAILURE(MakeSocket(start_ / "socket"));
  }
  // Binding a Unix socket creates its file, which stays behind when the descriptor is closed.
  static void MakeSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array. The strict comparison leaves room for the NUL that the copy
    // takes along.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  // Calls without a handle return straight from the switch; the two opens go on to the close at
  // the end, which is due only when the open succeeded.
  KorRc Invoke(Call call, const std::string& path) {
    FileHandle handle{};
    ActionTaken actionTaken = ActionTaken::kNone;
    KorRc rc = kNoError;
    switch (call) {
      case Call::kOpenToRead: rc = OpenToRead(path, &handle); break;
      case Call::kOpenToReplace: rc = OpenToReplace(path, &handle, &actionTaken); break;
      case Call::kQueryPathInfo: {
        FileStatus status;
        return Query(path, &status);
      }
      // An empty record is enough, since the cases that use this call name nothing that exists.
      case Call::kSetPathInfo: return SetInfo(path, FileStatus{});
      case Call::kSetCurrentDir: return services_.KorSetCurrentDir(path);
      case Call::kDelete: return services_.KorDelete(path);
      case Call::kDeleteDir: return services_.KorDeleteDir(path);
    }
    if (rc == kNoError) services_.KorClose(handle);
    return rc;
  }
};

class LinuxServicesCodeTest : public LinuxServicesCallTest,
                              public ::testing::WithParamInterface<CodeCase> {};

// A refused call must leave no trace: the entries below the start directory and the process's
// current directory are compared before and after.
TEST_P(LinuxServicesCodeTest, AnswersWithTheCodeOfTheHostCondition) {
  const std::set<std::string> before = TreeOf(start_.path());
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(Invoke(GetParam().call, GetParam().path), GetParam().code);
  EXPECT_EQ(TreeOf(start_.path()), before);
  EXPECT_EQ(fs::current_path(), cwd);
}

// Longer than the 255 bytes that Linux file systems commonly allow for one name.
const std::string kLongName = std::string(300, 'n');
// Here every part is short and only the whole is too long. The path grows by two characters from 1
// to 4097, and each "/." stays in the existing directory d, so nothing but the length can be the
// reason for a refusal.
std::string TooLongPath() {
  std::string path = "d";
  while (path.size() <= 4096) path += "/.";
  return path;
}

// A missing directory on the way gives 3. A missing last name gives 110 for an open, 2 for a
// query, a set or a delete, and 3 for KorSetCurrentDir. Things that exist but cannot be opened as
// files, such as directories, pipes, sockets and devices, give 5.
INSTANTIATE_TEST_SUITE_P(
    Layer, LinuxServicesCodeTest,
    ::testing::Values(
        CodeCase{"OpenMissingFileOfAnExistingDirectory", Call::kOpenToRead, "d\\missing",
                 KorRc{110}},
        CodeCase{"OpenMissingFileUnderTheDriveRoot", Call::kOpenToRead, "C:\\missing", KorRc{110}},
        CodeCase{"OpenInAMissingDirectory", Call::kOpenToRead, "nodir\\f", KorRc{3}},
        CodeCase{"OpenThroughAFile", Call::kOpenToRead, "file\\f", KorRc{3}},
        CodeCase{"ReplaceInAMissingDirectory", Call::kOpenToReplace, "nodir\\f", KorRc{3}},
        CodeCase{"QueryMissingFile", Call::kQueryPathInfo, "d\\missing", KorRc{2}},
        CodeCase{"QueryInAMissingDirectory", Call::kQueryPathInfo, "nodir\\f", KorRc{3}},
        CodeCase{"SetInfoOfAMissingFile", Call::kSetPathInfo, "d\\missing", KorRc{2}},
        CodeCase{"DeleteMissingFile", Call::kDelete, "d\\missing", KorRc{2}},
        CodeCase{"DeleteInAMissingDirectory", Call::kDelete, "nodir\\f", KorRc{3}},
        CodeCase{"SetCurrentDirInAMissingDirectory", Call::kSetCurrentDir, "nodir\\d", KorRc{3}},
        CodeCase{"SetCurrentDirMissingLastPart", Call::kSetCurrentDir, "d\\missing", KorRc{3}},
        CodeCase{"SetCurrentDirToAFile", Call::kSetCurrentDir, "file", KorRc{3}},
        CodeCase{"OpenDirectory", Call::kOpenToRead, "d", KorRc{5}},
        CodeCase{"ReplaceDirectory", Call::kOpenToReplace, "d", KorRc{5}},
        CodeCase{"OpenDriveRoot", Call::kOpenToRead, "C:\\", KorRc{5}},
        CodeCase{"OpenFifo", Call::kOpenToRead, "fifo", KorRc{5}},
        CodeCase{"ReplaceFifo", Call::kOpenToReplace, "fifo", KorRc{5}},
        CodeCase{"OpenSocket", Call::kOpenToRead, "socket", KorRc{5}},
        CodeCase{"OpenDevice", Call::kOpenToRead, "/dev/null", KorRc{5}},
        CodeCase{"ReplaceDevice", Call::kOpenToReplace, "/dev/null", KorRc{5}},
        CodeCase{"DeleteDirThatIsNotEmpty", Call::kDeleteDir, "d", KorRc{145}},
        CodeCase{"OpenNameTooLong", Call::kOpenToRead, "d\\" + kLongName, KorRc{206}},
        CodeCase{"ReplaceNameTooLong", Call::kOpenToReplace, "d\\" + kLongName, KorRc{206}},
        CodeCase{"SetCurrentDirNameTooLong", Call::kSetCurrentDir, kLongName, KorRc{206}},
        CodeCase{"QueryPathTooLong", Call::kQueryPathInfo, TooLongPath(), KorRc{206}}),
    [](const auto& info) { return std::string(info.param.name); });

// kOpenToReplace has no case here, because it would create "missing"; its empty path is tested on
// its own below.
struct EmptyPathCase {
  const char* name;
  Call call;
  KorRc code;  // as for a missing file
};
void PrintTo(const EmptyPathCase& c, std::ostream* os) {
  *os << c.name;
}

class LinuxServicesEmptyPathTest : public LinuxServicesCallTest,
                                   public ::testing::WithParamInterface<EmptyPathCase> {};

TEST_P(LinuxServicesEmptyPathTest, AnswersAsForAMissingFile) {
  const std::set<std::string> before = TreeOf(start_.path());
  // TreeOf lists what is below the start directory, not the directory itself, so its mode is noted
  // separately: KorSetPathInfo on the wrong target would change it.
  const mode_t startMode = ModeOf(start_.path());
  const fs::path cwd = fs::current_path();
  // Simply joined to the start directory, an empty path would name that directory, and a query or
  // a change of directory would succeed.
  EXPECT_EQ(Invoke(GetParam().call, ""), GetParam().code);
  EXPECT_EQ(Invoke(GetParam().call, "missing"), GetParam().code);
  // Never as for the start directory.
  EXPECT_EQ(TreeOf(start_.path()), before);
  EXPECT_EQ(ModeOf(start_.path()), startMode);
  EXPECT_EQ(fs::current_path(), cwd);
}

INSTANTIATE_TEST_SUITE_P(
    Layer, LinuxServicesEmptyPathTest,
    ::testing::Values(EmptyPathCase{"OpenToRead", Call::kOpenToRead, KorRc{110}},
                      EmptyPathCase{"QueryPathInfo", Call::kQueryPathInfo, KorRc{2}},
                      EmptyPathCase{"SetPathInfo", Call::kSetPathInfo, KorRc{2}},
                      EmptyPathCase{"SetCurrentDir", Call::kSetCurrentDir, KorRc{3}},
                      EmptyPathCase{"Delete", Call::kDelete, KorRc{2}},
                      EmptyPathCase{"DeleteDir", Call::kDeleteDir, KorRc{2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxServicesCallTest, AnEmptyPathCreatesAndRemovesNothing) {
  const std::set<std::string> before = TreeOf(start_.path());
  EXPECT_NE(Invoke(Call::kOpenToReplace, ""), kNoError);
  EXPECT_EQ(TreeOf(start_.path()), before);
  // An empty start directory is not removed either.
  const TempDir empty;
  // The fixture's start directory holds files, so its removal would fail in any case. An empty one
  // could really be removed, which makes the refusal meaningful.
  LinuxServices layer(root_.path(), empty.path());
  EXPECT_NE(static_cast<Services&>(layer).KorDeleteDir(""), kNoError);
  EXPECT_TRUE(fs::is_directory(empty.path()));
}

}  // namespace
}  // namespace kelvarix
