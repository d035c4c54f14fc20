/*
 * Runs the Linux layer through its Services interface and checks the outcome on the host itself,
 * with lstat, statx, extended attributes and /proc. The fixture gives the layer two temporary
 * directories, a drive root and a start directory; a test prepares files there with host calls,
 * makes its service calls and compares codes, records and what is left on disk. Tables of cases
 * feed the parameterised tests, and the fixtures for calls, status and stamps build on the basic
 * one. Tests that need root or a certain file system or kernel behaviour skip themselves without
 * it. Where permission bits must bind, the layer runs inside RunUnprivileged and its results come
 * back in a plain struct.
 */
#include "platform/linux/linux_services.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/dos_record.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::DosAttrib;
using testing::DosText;
using testing::ReadFile;
using testing::SetDosAttrib;
using testing::TempDir;
using testing::WriteFile;

// The modes behind OpenToRead and OpenToReplace. The reopen test derives its modes from these two
// with PastTheCache().
constexpr OpenMode kReadDenyNone = OpenMode::Reading(Sharing::kDenyNone);
constexpr OpenMode kWriteDenyAll = OpenMode::Writing(Sharing::kDenyReadWrite);
using testing::kNobody;
using testing::kNoGroup;
using testing::RunUnprivileged;
// The first size that does not fit in 32 bits. The 1 is widened before the shift, because shifting
// a 32-bit value by 32 is undefined.
constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;

// ---- What a test can see of a file ----

struct stat StatOf(const std::string& path) {
  // Starts zeroed, because ADD_FAILURE marks the test as failed but does not return: after a
  // failed lstat the caller gets a struct of zeros, not garbage.
  struct stat st {};
  // lstat describes a symbolic link itself and not its target, so a test sees what really lies at
  // the name.
  if (lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "cannot stat " << path;
  return st;
}

// Keeps the nine permission bits with set-uid, set-gid and sticky, and drops the file type:
// 0100644 becomes 0644.
mode_t ModeOf(const std::string& path) {
  return StatOf(path).st_mode & 07777;
}

// An ASSERT needs a function that returns void, and it ends only this one: the calling test goes
// on after a failure here.
void SetTimes(const std::string& path, timespec accessed, timespec modified) {
  const timespec times[2] = {accessed, modified};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A time to the nanosecond, in a form that compares and prints.
std::pair<std::int64_t, std::int64_t> Exact(const timespec& t) {
  // timespec has neither comparison nor output, which EXPECT_EQ needs; a pair of integers has
  // both.
  return {t.tv_sec, t.tv_nsec};
}

// The FAT packing of a calendar date and a time of day, written out here so
// that the expectations do not borrow the layer's own packing.
constexpr std::uint16_t FatDate(int year, int month, int day) {
  // Years since 1980 start at bit 9, the month at bit 5, and the day fills the low five bits.
  // 2024-01-10 is (44 << 9) | (1 << 5) | 10 = 22570.
  return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
// Seconds are stored halved to fit five bits, so an odd second is lost: 13:45:30 and 13:45:31 both
// give (13 << 11) | (45 << 5) | 15 = 28079.
constexpr std::uint16_t FatTime(int hour, int minute, int second) {
  return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// The umask belongs to the whole process, so a test that changes it must put it back. The
// destructor does so even when a failed ASSERT leaves the test early.
class UmaskGuard {
 public:
  // umask() returns the mask it replaces, so one call both sets the new one and saves the old one.
  explicit UmaskGuard(mode_t mask) : saved_(umask(mask)) {}
  ~UmaskGuard() { umask(saved_); }

 private:
  mode_t saved_;
};

// The layer with a drive root and a start directory of its own, used only
// through the services interface.
class LinuxServicesTest : public ::testing::Test {
 protected:
  LinuxServicesTest() : layer_(root_.path(), start_.path()) {}

  // A missing file is an error here and is not created. The action taken is dropped;
  // OpenIfExistsReportsThatTheFileExisted calls KorOpen directly to see it.
  KorRc OpenToRead(const std::string& path, FileHandle* handle) {
    ActionTaken actionTaken = ActionTaken::kNone;
    return services_.KorOpen(path, handle, &actionTaken, 0, 0, OpenAction::kOpenIfExists,
                             kReadDenyNone, nullptr);
  }
  // Creates a missing file and empties an existing one; `actionTaken` tells the caller which of
  // the two happened.
  KorRc OpenToReplace(const std::string& path, FileHandle* handle, ActionTaken* actionTaken) {
    return services_.KorOpen(path, handle, actionTaken, 0, 0, OpenAction::kCreateOrReplace,
                             kWriteDenyAll, nullptr);
  }
  KorRc Query(const std::string& path, FileStatus* status) {
    return services_.KorQueryPathInfo(path, InfoLevel::kStandard, status, kFileStatusLength);
  }
  // The counterpart of Query for an open handle. LinuxServicesReadAttributesTest holds the two to
  // the same attributes.
  KorRc QueryOpen(FileHandle handle, FileStatus* status) {
    return services_.KorQueryFileInfo(handle, InfoLevel::kStandard, status, kFileStatusLength);
  }
  // The record normally comes from Query. Whether its dates were changed in between matters: the
  // stamp tests below show exact times for untouched dates and packed times for changed ones.
  KorRc SetInfo(const std::string& path, const FileStatus& status) {
    return services_.KorSetPathInfo(path, InfoLevel::kStandard, &status, kFileStatusLength, 0);
  }
  // Reads the whole file in chunks of `chunk` bytes; `counts` gets the byte
  // count of every read, the final 0 included.
  std::string ReadInChunks(const std::string& path, std::uint32_t chunk,
                           std::vector<std::uint32_t>* counts) {
    FileHandle handle = 0;
    const KorRc opened = OpenToRead(path, &handle);
    EXPECT_EQ(opened, kNoError) << path;
    // A function that returns a value cannot use ASSERT, so a refused open is reported above and
    // ends in an empty string here, with `counts` untouched.
    if (opened != kNoError) return "";
    std::string contents;
    std::vector<char> buffer(chunk);
    std::uint32_t got = 0;
    do {
      // Cleared before each read, so that the count is this read's own. Zero bytes mark the end of
      // the file and end the loop.
      got = 0;
      const KorRc rc = services_.KorRead(handle, buffer.data(), chunk, &got);
      if (rc != kNoError) {
        ADD_FAILURE() << "KorRead gave " << rc;
        // Leaves the loop but not the function, so the handle is still closed below.
        break;
      }
      counts->push_back(got);
      contents.append(buffer.data(), got);
    } while (got != 0);
    EXPECT_EQ(services_.KorClose(handle), kNoError);
    return contents;
  }

  testing::CurrentDirGuard cwd_;
  // The order of declaration matters: both directories must exist before layer_ takes their paths,
  // and services_ refers to layer_. Destruction runs backwards, so the layer is gone before its
  // directories are.
  TempDir root_;
  TempDir start_;
  LinuxServices layer_;
  Services& services_ = layer_;
};

// ---- Paths ----

enum class Base { kDriveRoot, kStartDirectory };

// What a user may write, and the file it has to reach. ExpectedPath turns `base` and `hostPath`
// into a host path, and the test then compares files and not strings.
struct PathCase {
  const char* name;
  std::string userPath;  // "{start}" stands for the start directory's absolute path
  Base base;
  std::string hostPath;  // under `base`; "" for the base itself
};
// GoogleTest finds this through the namespace of its argument, so it has to stay in the same
// namespace as PathCase.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

// Names that exist under the drive root and under the start directory alike,
// each file with its own contents, so that a path resolved against the
// wrong place reaches a different file.
class LinuxServicesPathTest : public LinuxServicesTest,
                              public ::testing::WithParamInterface<PathCase> {
 protected:
  // Since a file's contents are its own full path, reading one shows at once which base it was
  // found under. "a/b" and "A/b" exist side by side, so a wrong case also reaches a wrong file.
  void SetUp() override {
    for (const TempDir* base : {&root_, &start_}) {
      for (const std::string name : {"a/b", "A/b", "x", "sub/x"}) {
        const fs::path path = base->path() / name;
        fs::create_directories(path.parent_path());
        WriteFile(path, path.string());
      }
    }
  }
  // Resolves a case independently of the layer. An empty path means the base directory, as in the
  // three cases that name the drive root.
  std::string ExpectedPath(Base base, const std::string& path) const {
    const TempDir& dir = base == Base::kDriveRoot ? root_ : start_;
    return path.empty() ? dir.path().string() : dir / path;
  }
};

TEST_P(LinuxServicesPathTest, NamesTheFileUnderItsBase) {
  // The process moves to the drive root, where namesakes of the relative
  // names wait.
  ASSERT_EQ(services_.KorSetCurrentDir("C:\\"), kNoError);
  // Makes sure of the trap before it is relied on: from here, "x" taken from the process's
  // directory would be the file below root_, while the layer must give the one below start_.
  ASSERT_TRUE(fs::equivalent(fs::current_path(), root_.path()));

  std::string userPath = GetParam().userPath;
  const std::size_t marker = userPath.find("{start}");
  // Replaces the seven characters of "{start}" by the directory's real path, which is not known
  // when the table is written.
  if (marker != std::string::npos) userPath.replace(marker, 7, start_.path().string());
  const std::string expected = ExpectedPath(GetParam().base, GetParam().hostPath);

  FileStatus status;
  ASSERT_EQ(Query(userPath, &status), kNoError) << userPath;
  const struct stat st = StatOf(expected);
  // Device and inode number together identify a file on the host, so this check holds for any
  // spelling of the path.
  EXPECT_EQ(status.host.volume, st.st_dev);
  EXPECT_EQ(status.host.file, st.st_ino) << userPath << " should be " << expected;
  // Directories end here; for a file, the open path must lead to the same contents as the query
  // did.
  if (S_ISREG(st.st_mode)) {
    std::vector<std::uint32_t> counts;
    EXPECT_EQ(ReadInChunks(userPath, 4096, &counts), ReadFile(expected));
  }
}

// The drive letter has no influence: "C:", "d:", "/:" and ".:" share one root. Slash and backslash
// are equal as separators, while the case of names is kept. Case names become parts of test names,
// so they must be unique and made of letters, digits or underscores.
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
  // The inner sub/sub and the root's own sub make the wrong answers possible: a mistaken base
  // would return kNoError too and be caught only by the comparison of directories.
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
  // Invoke turns each of these into a service call. The two opens differ from the rest in handing
  // out a handle.
  kOpenToRead,
  kOpenToReplace,
  kQueryPathInfo,
  kSetPathInfo,
  kSetCurrentDir,
  kDelete,
  kDeleteDir,
};

// One call that must be refused, with the exact code expected for it.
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
  // Each line joins the relative path, the file type as a number and the size of a regular file,
  // so "d/f" is listed with size 8. The set shows entries that were added, removed, emptied or
  // turned into another type. It does not show modes, times or new contents of the same length.
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // symlink_status gives the type of a link itself and does not follow it.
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
    // A failed ASSERT in the helper leaves only the helper; this wrapper makes it end SetUp as
    // well.
    ASSERT_NO_FATAL_FAILURE(MakeSocket(start_ / "socket"));
  }
  // The file that bind creates outlives the descriptor, so the tests find a socket at `path` with
  // no process using it.
  static void MakeSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is copied with its NUL into a fixed array, so its length must be strictly below the
    // array's size.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  // Gives every service the same shape, a path in and a code out, so that one table can cover them
  // all. The arguments a service needs besides the path are fixed here.
  KorRc Invoke(Call call, const std::string& path) {
    FileHandle handle = 0;
    ActionTaken actionTaken = ActionTaken::kNone;
    KorRc rc = kNoError;
    switch (call) {
      case Call::kOpenToRead: rc = OpenToRead(path, &handle); break;
      case Call::kOpenToReplace: rc = OpenToReplace(path, &handle, &actionTaken); break;
      case Call::kQueryPathInfo: {
        FileStatus status;
        return Query(path, &status);
      }
      case Call::kSetPathInfo: return SetInfo(path, FileStatus{});
      case Call::kSetCurrentDir: return services_.KorSetCurrentDir(path);
      case Call::kDelete: return services_.KorDelete(path);
      case Call::kDeleteDir: return services_.KorDeleteDir(path);
    }
    // An open that succeeds against the test's expectation is still closed, so the handle does not
    // outlive the call. After a refusal there is no handle to close.
    if (rc == kNoError) services_.KorClose(handle);
    return rc;
  }
};

class LinuxServicesCodeTest : public LinuxServicesCallTest,
                              public ::testing::WithParamInterface<CodeCase> {};

// Besides the code, the test demands that nothing happened: no entry below the start directory
// came, went or changed size, and the process did not move.
TEST_P(LinuxServicesCodeTest, AnswersWithTheCodeOfTheHostCondition) {
  const std::set<std::string> before = TreeOf(start_.path());
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(Invoke(GetParam().call, GetParam().path), GetParam().code);
  EXPECT_EQ(TreeOf(start_.path()), before);
  EXPECT_EQ(fs::current_path(), cwd);
}

// One name of 300 characters is over the usual limit of 255 bytes, although the path as a whole is
// short.
const std::string kLongName = std::string(300, 'n');
// The opposite of kLongName: short parts, but 4097 characters in all, one more than Linux's
// PATH_MAX of 4096. Without the limit, the path would simply name the existing directory d.
std::string TooLongPath() {
  std::string path = "d";
  while (path.size() <= 4096) path += "/.";
  return path;
}

// The same condition can have different codes by call: for "d\missing" an open gives 110, a query
// or delete 2, and KorSetCurrentDir 3. A file used as a directory, as in "file\f", counts as a
// missing directory and gives 3. Length errors give 206 whether one name or the whole path is too
// long.
INSTANTIATE_TEST_SUITE_P(
    Layer, LinuxServicesCodeTest,
    ::testing::Values(
        CodeCase{"OpenMissingFileOfAnExistingDirectory", Call::kOpenToRead, "d\\missing", 110},
        CodeCase{"OpenMissingFileUnderTheDriveRoot", Call::kOpenToRead, "C:\\missing", 110},
        CodeCase{"OpenInAMissingDirectory", Call::kOpenToRead, "nodir\\f", 3},
        CodeCase{"OpenThroughAFile", Call::kOpenToRead, "file\\f", 3},
        CodeCase{"ReplaceInAMissingDirectory", Call::kOpenToReplace, "nodir\\f", 3},
        CodeCase{"QueryMissingFile", Call::kQueryPathInfo, "d\\missing", 2},
        CodeCase{"QueryInAMissingDirectory", Call::kQueryPathInfo, "nodir\\f", 3},
        CodeCase{"SetInfoOfAMissingFile", Call::kSetPathInfo, "d\\missing", 2},
        CodeCase{"DeleteMissingFile", Call::kDelete, "d\\missing", 2},
        CodeCase{"DeleteInAMissingDirectory", Call::kDelete, "nodir\\f", 3},
        CodeCase{"SetCurrentDirInAMissingDirectory", Call::kSetCurrentDir, "nodir\\d", 3},
        CodeCase{"SetCurrentDirMissingLastPart", Call::kSetCurrentDir, "d\\missing", 3},
        CodeCase{"SetCurrentDirToAFile", Call::kSetCurrentDir, "file", 3},
        CodeCase{"OpenDirectory", Call::kOpenToRead, "d", 5},
        CodeCase{"ReplaceDirectory", Call::kOpenToReplace, "d", 5},
        CodeCase{"OpenDriveRoot", Call::kOpenToRead, "C:\\", 5},
        CodeCase{"OpenFifo", Call::kOpenToRead, "fifo", 5},
        CodeCase{"ReplaceFifo", Call::kOpenToReplace, "fifo", 5},
        CodeCase{"OpenSocket", Call::kOpenToRead, "socket", 5},
        CodeCase{"OpenDevice", Call::kOpenToRead, "/dev/null", 5},
        CodeCase{"ReplaceDevice", Call::kOpenToReplace, "/dev/null", 5},
        CodeCase{"DeleteDirThatIsNotEmpty", Call::kDeleteDir, "d", 145},
        CodeCase{"OpenNameTooLong", Call::kOpenToRead, "d\\" + kLongName, 206},
        CodeCase{"ReplaceNameTooLong", Call::kOpenToReplace, "d\\" + kLongName, 206},
        CodeCase{"SetCurrentDirNameTooLong", Call::kSetCurrentDir, kLongName, 206},
        CodeCase{"QueryPathTooLong", Call::kQueryPathInfo, TooLongPath(), 206}),
    [](const auto& info) { return std::string(info.param.name); });

// Replacing is left out, since it would create the file "missing" that the test compares with.
// AnEmptyPathCreatesAndRemovesNothing covers it.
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
  // The tree covers only what lies below the directory, so a changed mode of the start directory
  // itself needs its own check.
  const mode_t startMode = ModeOf(start_.path());
  const fs::path cwd = fs::current_path();
  // Both calls must give the same code. If an empty path were joined to the start directory, it
  // would mean that directory: a query would succeed and KorDeleteDir would find it not empty.
  EXPECT_EQ(Invoke(GetParam().call, ""), GetParam().code);
  EXPECT_EQ(Invoke(GetParam().call, "missing"), GetParam().code);
  // Never as for the start directory.
  EXPECT_EQ(TreeOf(start_.path()), before);
  EXPECT_EQ(ModeOf(start_.path()), startMode);
  EXPECT_EQ(fs::current_path(), cwd);
}

INSTANTIATE_TEST_SUITE_P(Layer, LinuxServicesEmptyPathTest,
                         ::testing::Values(EmptyPathCase{"OpenToRead", Call::kOpenToRead, 110},
                                           EmptyPathCase{"QueryPathInfo", Call::kQueryPathInfo, 2},
                                           EmptyPathCase{"SetPathInfo", Call::kSetPathInfo, 2},
                                           EmptyPathCase{"SetCurrentDir", Call::kSetCurrentDir, 3},
                                           EmptyPathCase{"Delete", Call::kDelete, 2},
                                           EmptyPathCase{"DeleteDir", Call::kDeleteDir, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxServicesCallTest, AnEmptyPathCreatesAndRemovesNothing) {
  const std::set<std::string> before = TreeOf(start_.path());
  // Asks only for a refusal, not for a certain code; what counts is that no entry appears.
  EXPECT_NE(Invoke(Call::kOpenToReplace, ""), kNoError);
  EXPECT_EQ(TreeOf(start_.path()), before);
  // An empty start directory is not removed either.
  const TempDir empty;
  // Needs a second layer, because the fixture's start directory has files in it and could not be
  // removed anyway. This one is empty, so a mistaken removal would succeed.
  LinuxServices layer(root_.path(), empty.path());
  EXPECT_NE(static_cast<Services&>(layer).KorDeleteDir(""), kNoError);
  EXPECT_TRUE(fs::is_directory(empty.path()));
}

// ---- Opening, reading and writing ----

TEST_F(LinuxServicesTest, ReadingLeavesTheAccessTimeAlone) {
  // An access time older than the modification time: a plain read updates it
  // under relatime.
  const timespec accessed{1500000000, 111}, modified{1600000000, 222};
  // Two files alike. "control" is read in the ordinary way and shows whether reading changes
  // access times here at all; "file" is read through the layer.
  for (const std::string name : {"control", "file"}) {
    WriteFile(start_ / name, std::string(5000, 'x'));
    SetTimes(start_ / name, accessed, modified);
  }
  std::ifstream plain(start_ / "control", std::ios::binary);
  std::string ignored(100, '\0');
  plain.read(ignored.data(), 100);
  // With access times switched off, as by a noatime mount, the check at the end would hold
  // whatever the layer did, so the test has nothing to prove.
  if (Exact(StatOf(start_ / "control").st_atim) == Exact(accessed)) {
    GTEST_SKIP() << "this file system does not update access times on reading";
  }

  std::vector<std::uint32_t> counts;
  EXPECT_EQ(ReadInChunks("file", 4096, &counts), std::string(5000, 'x'));
  EXPECT_EQ(Exact(StatOf(start_ / "file").st_atim), Exact(accessed));
}

TEST_F(LinuxServicesTest, AnotherUsersFileIsReadUnlessItsModeForbids) {
  // Root is needed to create files that belong to someone else than the reader, and the reading
  // must then happen without root's rights, which would open "private" regardless of its mode.
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to own a file that nobody reads";
  // nobody may not read with O_NOATIME a file it does not own; it still reads.
  fs::permissions(start_.path(),
                  fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
  WriteFile(start_ / "public", "readable");
  WriteFile(start_ / "private", "secret");
  chmod((start_ / "public").c_str(), 0644);
  chmod((start_ / "private").c_str(), 0600);

  struct Results {
    // Starts at 99 and not at zero, so an open that was never reached does not look like a
    // success.
    KorRc publicOpen = 99, privateOpen = 99;
    // Zero-filled and one byte longer than the most that is read, so the text always ends in a NUL
    // for EXPECT_STREQ.
    char contents[16] = {};
  };
  const std::string dir = start_.path();
  const auto results = RunUnprivileged<Results>([&](Results& r) {
    LinuxServices layer(dir, dir);
    Services& services = layer;
    FileHandle handle = 0;
    ActionTaken actionTaken = ActionTaken::kNone;
    std::uint32_t got = 0;
    r.publicOpen = services.KorOpen("public", &handle, &actionTaken, 0, 0,
                                    OpenAction::kOpenIfExists, kReadDenyNone, nullptr);
    if (r.publicOpen == kNoError) services.KorRead(handle, r.contents, 15, &got);
    r.privateOpen = services.KorOpen("private", &handle, &actionTaken, 0, 0,
                                     OpenAction::kOpenIfExists, kReadDenyNone, nullptr);
  });
  // An empty result means that nothing came back from the callback, and the checks below would
  // then read a value that does not exist.
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(results->publicOpen, kNoError);
  EXPECT_STREQ(results->contents, "readable");
  EXPECT_EQ(results->privateOpen, kErrorAccessDenied);
}

TEST_F(LinuxServicesTest, OpenIfExistsReportsThatTheFileExisted) {
  WriteFile(start_ / "f", "contents");
  FileHandle handle = 0;
  // Begins as kNone, so kExisted below must have been set by the call.
  ActionTaken actionTaken = ActionTaken::kNone;
  ASSERT_EQ(services_.KorOpen("f", &handle, &actionTaken, 0, 0, OpenAction::kOpenIfExists,
                              kReadDenyNone, nullptr),
            kNoError);
  EXPECT_EQ(actionTaken, ActionTaken::kExisted);
  EXPECT_EQ(services_.KorClose(handle), kNoError);
}

TEST_F(LinuxServicesTest, CreateOrReplaceCreatesAnOwnerOnlyFile) {
  // Under this mask, a file created with the customary 0666 would come out as 0664. The 0600
  // checked at the end is therefore the layer's own choice and not an effect of the mask.
  const UmaskGuard mask(002);
  FileHandle handle = 0;
  ActionTaken actionTaken = ActionTaken::kNone;
  std::uint32_t written = 0;
  ASSERT_EQ(OpenToReplace("new", &handle, &actionTaken), kNoError);
  EXPECT_EQ(actionTaken, ActionTaken::kCreated);
  EXPECT_EQ(services_.KorWrite(handle, "data", 4, &written), kNoError);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  EXPECT_EQ(ReadFile(start_ / "new"), "data");
  EXPECT_EQ(ModeOf(start_ / "new"), 0600u);
}

// Emptied, the file is owner-only until its status is set: nobody else
// opens it while it holds a part of its new content.
TEST_F(LinuxServicesTest, CreateOrReplaceEmptiesAnExistingFileInPlaceOwnerOnly) {
  WriteFile(start_ / "old", "old and long contents");
  // Others may read the old file, so the mode at the end shows that this right was really taken
  // away.
  chmod((start_ / "old").c_str(), 0604);
  const struct stat before = StatOf(start_ / "old");
  FileHandle handle = 0;
  ActionTaken actionTaken = ActionTaken::kNone;
  std::uint32_t written = 0;
  ASSERT_EQ(OpenToReplace("old", &handle, &actionTaken), kNoError);
  EXPECT_EQ(actionTaken, ActionTaken::kReplaced);
  // The file is empty as soon as the open returns, before anything is written.
  EXPECT_EQ(fs::file_size(start_ / "old"), 0u);
  EXPECT_EQ(services_.KorWrite(handle, "new", 3, &written), kNoError);
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  EXPECT_EQ(ReadFile(start_ / "old"), "new");
  const struct stat after = StatOf(start_ / "old");
  // The same inode means that the file was emptied and not replaced by a new one, so other hard
  // links to it show the new contents too.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Keeps the file type bits and compares the rest with 0600: 0100604 before becomes 0100600.
  EXPECT_EQ(after.st_mode, (before.st_mode & ~07777u) | 0600u);
}

TEST_F(LinuxServicesTest, CreateOrReplaceDoesNotCreateThroughADanglingLink) {
  const std::string target = start_ / "target";
  fs::create_symlink(target, start_.path() / "link");
  FileHandle handle = 0;
  ActionTaken actionTaken = ActionTaken::kNone;
  // A plain open that may create follows the link and would make the file it points to. The layer
  // must refuse instead, leaving the target absent and the link as it was.
  EXPECT_EQ(OpenToReplace("link", &handle, &actionTaken), kErrorAccessDenied);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_TRUE(fs::is_symlink(start_.path() / "link"));
}

TEST_F(LinuxServicesTest, AWriteToAFullDiskSucceedsWithTheBytesStored) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Holds far less than the 256 KiB written below, so the disk fills within the first write.
  testing::TmpfsMount mount("size=64k");
  ASSERT_TRUE(mount.mounted());
  const std::string data = testing::PatternBytes(256 * 1024, 3);
  FileHandle handle = 0;
  ActionTaken actionTaken = ActionTaken::kNone;
  std::uint32_t written = 0, more = 99;
  ASSERT_EQ(OpenToReplace(mount / "full", &handle, &actionTaken), kNoError);
  EXPECT_EQ(
      services_.KorWrite(handle, data.data(), static_cast<std::uint32_t>(data.size()), &written),
      kNoError);
  // A short write is reported by its count and not by its code: some bytes are stored, but fewer
  // than were given.
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, data.size());
  // Nothing more fits: a write that reaches the next 64 KiB boundary stores
  // nothing of its own; one that does not is kept, and the zero-length write
  // that ends a copy then fails, as does the close.
  EXPECT_EQ(services_.KorWrite(handle, data.data(), 70000, &more), kNoError);
  EXPECT_EQ(more, 0u);
  // kNoError does not yet mean stored here: the 4096 bytes are accepted, and the failure shows
  // only at the zero-length write and again at the close. A caller must therefore check the codes
  // of both.
  EXPECT_EQ(services_.KorWrite(handle, data.data(), 4096, &more), kNoError);
  EXPECT_EQ(more, 4096u);
  EXPECT_EQ(services_.KorWrite(handle, data.data(), 0, &more), kErrorDiskFull);
  EXPECT_EQ(services_.KorClose(handle), kErrorDiskFull);
  // The file holds exactly the bytes that the first write counted, and nothing of the 4096
  // accepted later.
  EXPECT_EQ(ReadFile(mount / "full"), data.substr(0, written));
}

TEST_F(LinuxServicesTest, ReadsFewerBytesOnlyAtTheEndOfTheFile) {
  constexpr std::uint32_t kChunk = 4096;
  // Two and a half chunks, 10240 bytes, so the reads must give 4096, 4096, 2048 and then 0.
  const std::string data = testing::PatternBytes(2 * kChunk + kChunk / 2, 5);
  WriteFile(start_ / "f", data);
  std::vector<std::uint32_t> counts;
  EXPECT_EQ(ReadInChunks("f", kChunk, &counts), data);
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{kChunk, kChunk, kChunk / 2, 0}));
}

TEST_F(LinuxServicesTest, ReadsWholeChunksFromAFileThatTheKernelDeliversInPieces) {
  // The symbol table is a regular file that the kernel hands out a page or
  // so per read.
  const std::string path = "/proc/kallsyms";
  constexpr std::uint32_t kChunk = 64 * 1024;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << path << " is not available";
  std::vector<char> probe(kChunk);
  // A plain read tells how much the kernel gives at once. If it fills the whole 64 KiB, or gives
  // nothing, the file cannot show whether the layer goes on after a short read.
  const ssize_t first = read(fd, probe.data(), kChunk);
  close(fd);
  if (first <= 0 || first == kChunk) GTEST_SKIP() << path << " is not delivered in pieces";

  std::vector<std::uint32_t> counts;
  const std::string contents = ReadInChunks(path, kChunk, &counts);
  // At least two reads with data before the final 0; with fewer, the loop below would have no full
  // chunk to check.
  ASSERT_GE(counts.size(), 3u);
  EXPECT_EQ(contents, ReadFile(path));
  // Leaves out the last two counts, the closing 0 and the chunk before it, which may be short.
  // Adding 2 to `i` avoids a subtraction that would wrap around for a shorter list.
  for (std::size_t i = 0; i + 2 < counts.size(); ++i) EXPECT_EQ(counts[i], kChunk) << i;
  EXPECT_EQ(counts.back(), 0u);
}

// A range where neither file holds data is passed in one call: a reader
// and the writer of a new file pass the source's hole up to its next data,
// and the file gets its size with its last bytes; two readers pass the
// shorter of their holes. Where either holds data, or the two stand at
// different positions, nothing moves: the next read starts where it would.
TEST_F(LinuxServicesTest, PassHolesPassesWhereNeitherFileHoldsData) {
  constexpr std::uint32_t kBlock = 4096;
  constexpr off_t kMiB = off_t{1} << 20;
  const std::string head = testing::PatternBytes(kBlock, 3),
                    tail = testing::PatternBytes(kBlock, 4);
  // Writes one block at the start and one at `tailAt` and nothing between, which leaves a hole
  // where the file system supports them. "sparse" is thus 8 MiB + 4096 bytes long with 8192 bytes
  // of data.
  const auto make = [&](const std::string& name, off_t tailAt) {
    const int fd = open((start_ / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_EQ(pwrite(fd, head.data(), kBlock, 0), kBlock);
    EXPECT_EQ(pwrite(fd, tail.data(), kBlock, tailAt), kBlock);
    close(fd);
  };
  make("sparse", 8 * kMiB);
  make("shorter", 4 * kMiB);
  // st_blocks counts units of 512 bytes. The data takes 8192 bytes, and twice that is allowed for
  // the file system's own block sizes; more means the gap was filled.
  if (StatOf(start_ / "sparse").st_blocks * 512 > 4 * kBlock) {
    GTEST_SKIP() << "this file system keeps no holes";
  }
  FileHandle in = 0, out = 0, other = 0;
  ActionTaken actionTaken = ActionTaken::kNone;
  std::uint32_t got = 0, stored = 0;
  std::uint64_t passed = 99;
  std::string buffer(kBlock, '\0');
  ASSERT_EQ(OpenToRead("sparse", &in), kNoError);
  ASSERT_EQ(OpenToReplace("copy", &out, &actionTaken), kNoError);
  // Moves only the reader, to 4096, while the writer still stands at 0. The call that follows must
  // refuse the two positions and pass nothing.
  ASSERT_EQ(services_.KorRead(in, buffer.data(), kBlock, &got), kNoError);
  EXPECT_EQ(services_.KorPassHoles(in, out, &passed), kErrorInvalidParameter);
  EXPECT_EQ(passed, 0u) << "passed from different positions";
  // Brings the writer to 4096 as well, where the source's hole begins. Its next data is at 8 MiB,
  // so 8388608 - 4096 = 8384512 bytes can be passed.
  ASSERT_EQ(services_.KorWrite(out, buffer.data(), kBlock, &stored), kNoError);
  EXPECT_EQ(services_.KorPassHoles(in, out, &passed), kNoError);
  EXPECT_EQ(passed, std::uint64_t{8 * kMiB - kBlock});
  // Both now stand at 8 MiB, where the source has data. Passing nothing is no error; it tells the
  // caller to go on with an ordinary read.
  EXPECT_EQ(services_.KorPassHoles(in, out, &passed), kNoError);
  EXPECT_EQ(passed, 0u) << "passed data";
  // Finding the tail here shows that the source's position moved exactly to the start of its data.
  ASSERT_EQ(services_.KorRead(in, buffer.data(), kBlock, &got), kNoError);
  EXPECT_TRUE(buffer == tail);
  // This write ends at 8 MiB + 4096 and so gives the copy its full length. The range before it was
  // never written and stays a hole.
  ASSERT_EQ(services_.KorWrite(out, buffer.data(), kBlock, &stored), kNoError);
  EXPECT_EQ(services_.KorClose(out), kNoError);
  EXPECT_TRUE(ReadFile(start_ / "copy") == ReadFile(start_ / "sparse"));
  EXPECT_LE(StatOf(start_ / "copy").st_blocks * 512, 4 * kBlock) << "the hole was written";

  // Puts both readers at 4096. The data of "shorter" begins at 4 MiB and that of "sparse" at 8
  // MiB, so the nearer one sets the limit: 4194304 - 4096 = 4190208 bytes.
  ASSERT_EQ(services_.KorSetFilePtr(in, kBlock, SeekFrom::kBeginning, &got), kNoError);
  ASSERT_EQ(OpenToRead("shorter", &other), kNoError);
  ASSERT_EQ(services_.KorSetFilePtr(other, kBlock, SeekFrom::kBeginning, &got), kNoError);
  EXPECT_EQ(services_.KorPassHoles(in, other, &passed), kNoError);
  EXPECT_EQ(passed, std::uint64_t{4 * kMiB - kBlock});
  // `in` is still inside its hole, but `other` has reached its data; one file with data is enough
  // to stop both.
  EXPECT_EQ(services_.KorPassHoles(in, other, &passed), kNoError);
  EXPECT_EQ(passed, 0u) << "passed the data of one";
  ASSERT_EQ(services_.KorRead(other, buffer.data(), kBlock, &got), kNoError);
  EXPECT_TRUE(buffer == tail);
  EXPECT_EQ(services_.KorClose(other), kNoError);
  EXPECT_EQ(services_.KorClose(in), kNoError);
}

// Whether a descriptor of this process with O_DIRECT has `path` open.
bool OpenPastTheCacheHere(const std::string& path) {
  // The entries of /proc/self/fd are links to the open files, and fdinfo has a file of the same
  // number with the flags of each descriptor.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // With an error argument read_symlink does not throw. A link that cannot be read gives an
    // empty path, which matches nothing and is passed over.
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) != fs::path(path)) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    unsigned long flags = 0;
    while (info >> key) {
      // /proc writes the flags in octal, so they must be read as octal to compare with O_DIRECT.
      if (key == "flags:") info >> std::oct >> flags;
    }
    if ((flags & O_DIRECT) != 0) return true;
  }
  return false;
}

// A reopen past the cache reads what the medium holds (O_DIRECT where the
// file system takes it) in the pieces it is asked for, the last one short
// and then nothing; the blocks it reads into begin on a page and hold
// zeros when they are given.
TEST_F(LinuxServicesTest, AReopenPastTheCacheReadsTheFileWholeInAlignedPieces) {
  constexpr std::uint32_t kPiece = 1 << 20;
  // Three whole pieces and 1000 bytes. The odd end matters, as direct reads work in whole blocks
  // and the layer must still report just the bytes the file has.
  const std::string bytes = testing::PatternBytes(3 * kPiece + 1000, 5);
  WriteFile(start_ / "copy", bytes);
  FileHandle file = 0, past = 0;
  void* block = nullptr;
  ASSERT_EQ(OpenToRead("copy", &file), kNoError);
  // Comes before the reopen, since a read past the cache asks for what the medium holds.
  ASSERT_EQ(services_.KorFlush(file), kNoError);
  ASSERT_EQ(
      services_.KorReopen(file, &past, OpenAction::kOpenIfExists, kReadDenyNone.PastTheCache()),
      kNoError);
  ASSERT_EQ(services_.KorAllocMem(&block, kPiece, MemoryUse::kCommittedReadWrite), kNoError);
  // Direct reads generally need a buffer aligned to the device's blocks, so memory from
  // KorAllocMem must be fit for them as it is.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 4096, 0u);
  const auto* piece = static_cast<const char*>(block);
  EXPECT_EQ(std::string(piece, kPiece), std::string(kPiece, '\0'));
  // Looked up from outside the layer, because reads through the cache would give the same bytes
  // and hide the difference.
  EXPECT_TRUE(OpenPastTheCacheHere(start_ / "copy"));
  std::string read;
  std::vector<std::uint32_t> counts;
  // The 1 only gets the loop started. The read that gives 0 is recorded too and then ends it.
  for (std::uint32_t got = 1; got != 0;) {
    ASSERT_EQ(services_.KorRead(past, block, kPiece, &got), kNoError);
    read.append(piece, got);
    counts.push_back(got);
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{kPiece, kPiece, kPiece, 1000, 0}));
  EXPECT_TRUE(read == bytes);
  // Past the cache a file can be reopened for reading only. The refused call is given `past` as
  // well, and closing `past` below works only if its value was left alone.
  EXPECT_EQ(
      services_.KorReopen(file, &past, OpenAction::kOpenIfExists, kWriteDenyAll.PastTheCache()),
      kErrorInvalidParameter);
  EXPECT_EQ(services_.KorFreeMem(block), kNoError);
  EXPECT_EQ(services_.KorClose(past), kNoError);
  EXPECT_EQ(services_.KorClose(file), kNoError);
}

// ---- Attributes ----

struct SetAttributesCase {
  const char* name;
  mode_t mode;
  const char* dosAttrib;  // before; "" for none
  // The attribute word asked for: 0x01 is read-only, 0x02 hidden, 0x04 system, 0x10 directory and
  // 0x20 archive, so 0x26 is hidden, system and archive.
  std::uint32_t attributes;
  mode_t expectedMode;
  const char* expectedDosAttrib;
  std::uint32_t expectedAttributes;
};
void PrintTo(const SetAttributesCase& c, std::ostream* os) {
  *os << c.name;
}

class LinuxServicesSetAttributesTest : public LinuxServicesTest,
                                       public ::testing::WithParamInterface<SetAttributesCase> {};

// Attributes live in two places, the write bits of the mode and an extended attribute. The test
// checks both on the host and then queries again, so that what was written is also what is read
// back.
TEST_P(LinuxServicesSetAttributesTest, KeepsThemInTheModeAndTheExtendedAttribute) {
  const SetAttributesCase& c = GetParam();
  const std::string path = start_ / "f";
  WriteFile(path, "contents");
  // The attribute is set before the mode: some cases take away the owner's write permission, and
  // without it an ordinary user could no longer write the attribute.
  if (*c.dosAttrib != '\0') SetDosAttrib(path, c.dosAttrib);
  chmod(path.c_str(), c.mode);

  FileStatus status;
  // The record is first filled from the file itself, so that the attributes are the one thing
  // changed in it.
  ASSERT_EQ(Query("f", &status), kNoError);
  status.attributes = c.attributes;
  ASSERT_EQ(SetInfo("f", status), kNoError);
  EXPECT_EQ(ModeOf(path), c.expectedMode) << std::oct << ModeOf(path);
  EXPECT_EQ(DosText(path), c.expectedDosAttrib);
  ASSERT_EQ(Query("f", &status), kNoError);
  EXPECT_EQ(status.attributes, c.expectedAttributes);
}

// Setting read-only clears all write bits, 0666 to 0444, but clearing it gives back only the
// owner's, 0444 to 0644. Read-only may also stand in the record alone, as 0x21 on mode 0644;
// clearing it then leaves the mode as it is. A file without attributes keeps "0x0" as its record,
// and the directory bit 0x10 is dropped for a file.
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
  // Every step starts from the state the one before left. The second is the hard one: the file is
  // at 0444, so it must become writable before "0x3" can turn into "0x5", and end at 0444 again.
  const Step steps[] = {{kAttrReadOnly | kAttrHidden, 0444, "0x3"},
                        {kAttrReadOnly | kAttrSystem, 0444, "0x5"},
                        {0, 0644, "0x0"}};
  constexpr std::size_t kSteps = std::size(steps);
  struct Results {
    KorRc rc[kSteps] = {};
    mode_t mode[kSteps] = {};
    char dosAttrib[kSteps][16] = {};
  };
  // The callback creates its file in this directory, so when the test runs as root the directory
  // is handed to the ordinary user first.
  if (testing::IsRoot()) {
    ASSERT_EQ(chown(start_.path().c_str(), kNobody, kNoGroup), 0);
  }
  const std::string dir = start_.path();
  const auto results = RunUnprivileged<Results>([&](Results& r) {
    LinuxServices layer(dir, dir);
    Services& services = layer;
    WriteFile(dir + "/f", "contents");
    chmod((dir + "/f").c_str(), 0644);
    for (std::size_t i = 0; i < kSteps; ++i) {
      FileStatus status;
      r.rc[i] = services.KorQueryPathInfo("f", InfoLevel::kStandard, &status, kFileStatusLength);
      status.attributes = steps[i].attributes;
      // The set is tried only after a query that worked, so `rc` keeps the code of the first call
      // that failed in this step.
      if (r.rc[i] == kNoError) {
        r.rc[i] = services.KorSetPathInfo("f", InfoLevel::kStandard, &status, kFileStatusLength, 0);
      }
      // Mode and attribute are noted after each step, since the next step changes both.
      r.mode[i] = ModeOf(dir + "/f");
      // Copies into a fixed array and cuts a longer text to 15 characters and a NUL.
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
  // Two zero bytes: the NUL that ends the empty text and one byte of padding to an even length.
  std::string blob(2, '\0');
  auto put32 = [&blob](std::uint32_t v) {
    // Puts the lowest byte first whatever the machine's own order, so 0x26 is stored as 26 00 00
    // 00. With both versions, the flags, the attributes and 16 zero bytes, the blob is 32 bytes
    // long.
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
  // A std::string and not a C string, because the blob and the text that ends in a NUL contain
  // zero bytes, where a C string would stop.
  std::string dosAttrib;  // "" for none
  std::uint32_t attributes;
};
void PrintTo(const ReadAttributesCase& c, std::ostream* os) {
  *os << c.name;
}

class LinuxServicesReadAttributesTest : public LinuxServicesTest,
                                        public ::testing::WithParamInterface<ReadAttributesCase> {};

// Asks twice for a file, by path and by open handle, as the layer has to find the extended
// attribute either way.
TEST_P(LinuxServicesReadAttributesTest, ReportsTheAttributeWord) {
  const ReadAttributesCase& c = GetParam();
  const std::string path = start_ / "e";
  if (c.directory) {
    fs::create_directory(path);
  } else {
    WriteFile(path, "contents");
  }
  if (!c.dosAttrib.empty()) SetDosAttrib(path, c.dosAttrib);
  chmod(path.c_str(), c.mode);

  FileStatus status;
  ASSERT_EQ(Query("e", &status), kNoError);
  EXPECT_EQ(status.attributes, c.attributes) << "by path";
  // A directory is checked by path alone: opening one is refused with code 5, as the OpenDirectory
  // case shows.
  if (c.directory) return;
  FileHandle handle = 0;
  ASSERT_EQ(OpenToRead("e", &handle), kNoError);
  EXPECT_EQ(QueryOpen(handle, &status), kNoError);
  EXPECT_EQ(status.attributes, c.attributes) << "by handle";
  EXPECT_EQ(services_.KorClose(handle), kNoError);
}

// Read-only follows from the owner's write bit alone, so 0466 counts as read-only although others
// may write. A record can add it, as 0x21 does on mode 0644. The directory bit comes only from the
// file type: "0x10" on a file gives 0. A read-only directory with "0x2" gives 0x10 | 0x02 | 0x01 =
// 0x13. Text that is no number counts as no attributes.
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

// ---- File status ----

class LinuxServicesStatusTest : public LinuxServicesTest {
 protected:
  // A fixed zone makes the expected dates the same on every machine. It has summer time: local
  // time is one hour ahead of UTC in winter and two in summer.
  const testing::LocalZone zone_{"Europe/Berlin"};
};

TEST_F(LinuxServicesStatusTest, DatesAreFatPackedInLocalTime) {
  const std::string path = start_ / "f";
  WriteFile(path, "contents");
  // 2024-01-10 08:00:00 CET and 2024-07-15 13:45:31 CEST.
  SetTimes(path, {1704870000, 500}, {1721043931, 999999999});

  // The two times need different offsets: 07:00 UTC in January is 08:00 local time, and 11:45:31
  // UTC in July is 13:45:31. A layer that applied one offset to both would miss one of them.
  FileStatus status;
  ASSERT_EQ(Query("f", &status), kNoError);
  EXPECT_EQ(status.lastAccessDate, FatDate(2024, 1, 10));
  EXPECT_EQ(status.lastAccessTime, FatTime(8, 0, 0));
  EXPECT_EQ(status.lastWriteDate, FatDate(2024, 7, 15));
  // Written as 31 seconds and nearly a whole one more, read as 30: the packing cuts down to
  // two-second units and does not round.
  EXPECT_EQ(status.lastWriteTime, FatTime(13, 45, 30));

  // Creation: the birth time where the file system keeps one.
  struct statx sx {};
  ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx), 0);
  // Else the earlier of the access and write times, as Samba shows it.
  ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME | STATX_ATIME, &sx), 0);
  // stx_mask says which fields were really filled in; a request for the birth time is no promise
  // that the file system has one.
  const time_t created = (sx.stx_mask & STATX_BTIME) != 0
                             ? sx.stx_btime.tv_sec
                             : std::min(sx.stx_atime.tv_sec, sx.stx_mtime.tv_sec);
  std::tm local{};
  ASSERT_NE(localtime_r(&created, &local), nullptr);
  // std::tm counts years from 1900 and months from 0, while FatDate takes calendar numbers.
  EXPECT_EQ(status.creationDate, FatDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday));
  EXPECT_EQ(status.creationTime, FatTime(local.tm_hour, local.tm_min, local.tm_sec));
}

TEST_F(LinuxServicesStatusTest, SizesAreClampedTo32Bits) {
  const std::string path = start_ / "sparse";
  WriteFile(path, "");
  // 4294967294 still fits and must come through unchanged. 4294967301 does not, and must read as
  // 0xFFFFFFFF and not wrap around to 5.
  for (const std::uint64_t size : {kFourGiB - 2, kFourGiB + 5}) {
    SCOPED_TRACE(size);
    // Extends the file without writing to it, so the size grows past 4 GiB while hardly any disk
    // space is used.
    fs::resize_file(path, size);
    FileStatus status;
    ASSERT_EQ(Query("sparse", &status), kNoError);
    EXPECT_EQ(status.size, size < kFourGiB ? size : 0xFFFFFFFFu);
    EXPECT_EQ(status.allocatedSize, StatOf(path).st_blocks * 512);
  }

  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Reserves real blocks, so that the allocated size exceeds 32 bits as well. This fails where the
  // disk lacks the room or the file system the support, and the rest is then skipped.
  const bool allocated = fallocate(fd, 0, 0, static_cast<off_t>(kFourGiB + 4096)) == 0;
  // Comes before the skip, which returns from the test, so the descriptor is closed on both ways
  // out.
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
  // Flips the read-only bit in the record between query and set and leaves its dates alone.
  bool toggleReadOnly;
  // Set-uid depends on the owner and set-gid on the group, so each can be made to differ without
  // the other.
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
  // Odd seconds with nanoseconds, which the packed fields cannot hold: two-second units would turn
  // 1600000001 into 1600000000. If the copy shows these values, they did not come through the
  // packing.
  static constexpr timespec kSourceAccessed{1600000001, 123456789};
  static constexpr timespec kSourceModified{1500000003, 987654321};
  static constexpr timespec kCopyTime{1000000000, 5};

  void SetUp() override {
    WriteFile(start_ / "source", "source");
    SetDosAttrib(start_ / "source", "0x2");
    chmod((start_ / "source").c_str(), 0640);
    // Comes after the contents are written, since writing renews the modification time.
    SetTimes(start_ / "source", kSourceAccessed, kSourceModified);
    WriteFile(start_ / "copy", "copy");
    chmod((start_ / "copy").c_str(), 0600);
    SetTimes(start_ / "copy", kCopyTime, kCopyTime);
  }
};

class LinuxServicesStampCaseTest : public LinuxServicesStampTest,
                                   public ::testing::WithParamInterface<StampCase> {};

// Here "unchanged" refers to the dates. Even with read-only flipped, the copy gets the exact
// times, and its mode is the source's with just the write bits adjusted.
TEST_P(LinuxServicesStampCaseTest, AnUnchangedRecordGivesExactTimesAndTheSourcesMode) {
  const StampCase& c = GetParam();
  if ((c.copyOfAnotherOwner || c.copyOfAnotherGroup) && !testing::IsRoot()) {
    GTEST_SKIP() << "giving the copy another owner needs root";
  }
  const std::string source = start_ / "source", copy = start_ / "copy";
  ASSERT_EQ(chmod(source.c_str(), c.sourceMode), 0);
  // Cases that need no other owner name the process's own ids, which an ordinary user may do as
  // well.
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
  // The source is hidden, 0x2. Where the copy ends without the owner's write bit, read-only is
  // recorded too, which makes 0x3.
  EXPECT_EQ(DosText(copy), (c.expectedMode & 0200) == 0 ? "0x3" : "0x2");
}

// Flipping read-only turns 0666 into 0444 and 0444 into 0644. Set-uid and set-gid are kept only
// where the owner or the group is the same, as otherwise the program would run with the rights of
// someone else. 06755 with another owner but the same group loses 04000, keeps 02000 and becomes
// 02755.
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
  // One changed date is enough to make all the times come from the packed fields, also the access
  // time, which nobody touched, and to leave the copy's own mode in place.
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
  // Two ways to hold none: a record that cannot be read, and one that is readable but has no
  // creation time.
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
  // Without a birth time from the file system this half has nothing to compare, and the test goes
  // on with a source that has a recorded time.
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    ASSERT_EQ(Query("source", &status), kNoError);
    ASSERT_EQ(SetInfo("copy", status), kNoError);
    // The record counts in units of 100 nanoseconds, so the last two digits are cut off: 123456789
    // becomes 123456700.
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
  // The copy was created just now, so an old date here can only come from its record and not from
  // its birth time.
  ASSERT_EQ(Query("copy", &copied), kNoError);
  EXPECT_EQ(copied.creationDate, status.creationDate);
  EXPECT_EQ(copied.creationTime, status.creationTime);

  // A creation date changed in the record is the one written.
  status.creationDate = FatDate(2019, 12, 31);
  status.creationTime = FatTime(23, 59, 58);  // CET: 22:59:58 UTC
  ASSERT_EQ(SetInfo("copy", status), kNoError);
  // Zero nanoseconds show that the packed date was used and not the finer time of the source's
  // record. 23:59:58 CET is 22:59:58 UTC, which is 1577833198.
  EXPECT_EQ(RecordedCreation(copy), std::make_pair(std::int64_t{1577833198}, 0u));
}

// ---- System values and memory ----

TEST_F(LinuxServicesTest, QuerySysInfoGivesTheBootDriveAndTheKernelVersion) {
  // The kernel's own text is a source independent of the layer. The scan stops after the second
  // number, so a text that starts with 6.1.0 gives 6 and 1.
  std::ifstream release("/proc/sys/kernel/osrelease");
  std::string text;
  ASSERT_TRUE(std::getline(release, text));
  unsigned major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "%u.%u", &major, &minor), 2) << text;

  std::uint32_t bootDrive = 0;
  ASSERT_EQ(services_.KorQuerySysInfo(kSysBootDrive, kSysBootDrive, &bootDrive, 4), kNoError);
  EXPECT_EQ(bootDrive, 3u);
  std::uint32_t version[2] = {};
  // A range gives one 32-bit value per index, in order, so the two values need 8 bytes.
  ASSERT_EQ(services_.KorQuerySysInfo(kSysVersionMajor, kSysVersionMinor, version, 8), kNoError);
  // The major number is reported times ten and the minor as it is: kernel 6.1 gives 60 and 1.
  EXPECT_EQ(version[0], major * 10);
  EXPECT_EQ(version[1], minor);
}

// `first` and `last` are both included in the range and `length` is the buffer size in bytes, so a
// good request needs 4 * (last - first + 1) bytes.
struct SysInfoCase {
  const char* name;
  std::uint32_t first, last, length;
};
void PrintTo(const SysInfoCase& c, std::ostream* os) {
  *os << c.name;
}

class LinuxServicesSysInfoTest : public LinuxServicesTest,
                                 public ::testing::WithParamInterface<SysInfoCase> {};

TEST_P(LinuxServicesSysInfoTest, RefusesABadRequestWithoutWritingPastTheBuffer) {
  const SysInfoCase& c = GetParam();
  constexpr unsigned char kUntouched = 0xA5;
  // Sixteen marked bytes follow the part that the layer is told about; a write past `length`
  // changes them. What happens within `length` is left open.
  std::vector<unsigned char> buffer(c.length + 16, kUntouched);
  EXPECT_NE(services_.KorQuerySysInfo(c.first, c.last, buffer.data(), c.length), kNoError);
  for (std::size_t i = c.length; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kUntouched) << "byte " << i;
  }
}

// BufferTooShort asks for two values, 8 bytes, with room for 4. LastBeforeFirst would come to 11 -
// 12 + 1 = 0 values, which fit in any buffer, so the order of the indices needs a check of its
// own.
INSTANTIATE_TEST_SUITE_P(
    Layer, LinuxServicesSysInfoTest,
    ::testing::Values(SysInfoCase{"IndexZero", 0, 0, 4}, SysInfoCase{"UnknownIndex", 7, 7, 4},
                      SysInfoCase{"IndexPastTheKnownOnes", 13, 13, 4},
                      SysInfoCase{"LastBeforeFirst", 12, 11, 8},
                      SysInfoCase{"BufferTooShort", 11, 12, 4}, SysInfoCase{"NoBuffer", 5, 5, 0},
                      // 2^30 values need 2^32 bytes: a count that wraps in 32 bits.
                      SysInfoCase{"RangeWhoseByteCountWraps", 5, 5 + (1u << 30) - 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxServicesTest, AllocMemGivesZeroFilledBlocksEvenWhenMemoryIsReused) {
  for (const std::uint32_t size : {16u, 4000u, 1u << 20}) {
    SCOPED_TRACE(size);
    // The second round asks for the same size just after the first freed a block full of 0xA5. It
    // may well get that memory back, and must still find zeros.
    for (int round = 0; round < 2; ++round) {
      void* block = nullptr;
      ASSERT_EQ(services_.KorAllocMem(&block, size, MemoryUse::kCommittedReadWrite), kNoError);
      ASSERT_NE(block, nullptr);
      const auto* bytes = static_cast<const unsigned char*>(block);
      EXPECT_TRUE(std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; }));
      // Dirty it, so that a block handed out again from the same memory shows it.
      std::memset(block, 0xA5, size);
      EXPECT_EQ(services_.KorFreeMem(block), kNoError);
    }
  }
}

TEST_F(LinuxServicesTest, FreeMemOfABlockItDoesNotHoldGivesACode) {
  void* block = nullptr;
  ASSERT_EQ(services_.KorAllocMem(&block, 64, MemoryUse::kCommittedReadWrite), kNoError);
  int local = 0;
  EXPECT_NE(services_.KorFreeMem(&local), kNoError);
  EXPECT_NE(services_.KorFreeMem(nullptr), kNoError);
  // An address inside a block that is held is refused too; only the one that KorAllocMem returned
  // will do. The free that follows shows that the block survived the refused tries.
  EXPECT_NE(services_.KorFreeMem(static_cast<char*>(block) + 8), kNoError);
  EXPECT_EQ(services_.KorFreeMem(block), kNoError);
  EXPECT_NE(services_.KorFreeMem(block), kNoError);  // already freed
}

}  // namespace
}  // namespace kelvarix
