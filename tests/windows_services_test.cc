// The Windows layer with real files and real second processes: paths, codes,
// the system's own sharing, attributes and times, listings and links, system
// values, console interruptions; and the two jobs end to end against other
// processes' opens.
#include "platform/windows/windows_services.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "platform/windows/console_interrupts.h"
#include "platform/windows/link_rules.h"
#include "platform/windows/owners.h"
#include "platform/windows/status_access.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_paths.h"
#include "tests/sharing_modes.h"
#include "tests/test_support.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::InteractiveProcess;
using testing::ProcessResult;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr OpenMode kReadDenyNone = OpenMode::Reading(Sharing::kDenyNone);
constexpr OpenMode kWriteDenyAll = OpenMode::Writing(Sharing::kDenyReadWrite);
constexpr OpenMode kStatusDenyNone = OpenMode::StatusOnly();

std::wstring Wide(const std::string& text) {
  std::wstring wide;
  Widen(text, &wide);
  return wide;
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}
std::string Hex(OpenMode mode) {
  return Hex(testing::WordOf(mode));
}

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
      : process_(std::make_unique<InteractiveProcess>(argv)) {}
  std::unique_ptr<InteractiveProcess> process_;
};

// Times years back, the access time older than the last write: a read
// moves such an access time wherever reads move access times at all (NTFS
// leaves one alone that is less than an hour old, Linux's relatime one that
// is newer than the last write and less than a day old).
const testing::FileTimes kLongAgo{{1234567890, 0}, {1262304000, 0}};

std::string TimeText(const ExactTime& time) {
  return std::to_string(time.seconds) + "." + std::to_string(time.nanoseconds);
}
std::string AccessTimeOf(const std::string& path) {
  return TimeText(testing::TimesOf(path).accessed);
}
const std::string kLongAgoAccessed = TimeText(kLongAgo.accessed);

// Why a test cannot see whether a reader kept a file's access time, or empty
// when it can: a plain read of `scratch` must move it, and a read through a
// handle told to keep it (as the layer tells its readers) must not.
std::string WhyAccessTimesShowNothing(const std::string& scratch) {
  WriteFile(scratch, "scratch");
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
    FileHandle handle = 0;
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
    FileHandle reader = 0, status = 0;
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
  TempDir dir_;
  WindowsServices services_;
};

// ---- Paths ----

TEST_F(WindowsServicesTest, RelativePathsKeepMeaningTheStartDirectory) {
  fs::create_directories(dir_.path() / "sub");
  WriteFile(dir_ / "sub/f", "start");
  TempDir elsewhere;
  fs::create_directories(elsewhere.path() / "sub");
  WriteFile(elsewhere / "sub/f", "elsewhere");
  ASSERT_EQ(services_.KorSetCurrentDir(elsewhere.path().string()), kNoError);
  FileHandle handle = 0;
  ASSERT_EQ(Open("sub\\f", OpenAction::kOpenIfExists, kReadDenyNone, &handle), kNoError);
  char buffer[16] = {};
  std::uint32_t got = 0;
  EXPECT_EQ(services_.KorRead(handle, buffer, sizeof buffer, &got), kNoError);
  EXPECT_EQ(std::string(buffer, got), "start");
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  EXPECT_EQ(services_.KorDelete("sub/f"), kNoError);
  EXPECT_FALSE(fs::exists(dir_.path() / "sub/f"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "sub/f"));
}

TEST_F(WindowsServicesTest, PathsLongerThanThePlainLimitWorkThroughout) {
  std::string path = dir_.path().string();
  for (int i = 0; i < 12; ++i) {
    path += "\\" + std::string(40, static_cast<char>('a' + i));
    ASSERT_TRUE(CreateDirectoryW(Wide("\\\\?\\" + path).c_str(), nullptr)) << path.size();
  }
  ASSERT_GT(path.size(), 500u);
  const std::string file = path + "\\long.txt";
  FileHandle handle = 0;
  ASSERT_EQ(Open(file, OpenAction::kCreateOrReplace, kWriteDenyAll, &handle), kNoError);
  std::uint32_t written = 0;
  EXPECT_EQ(services_.KorWrite(handle, "deep", 4, &written), kNoError);
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  FileStatus status;
  EXPECT_EQ(Query(file, &status), kNoError);
  EXPECT_EQ(status.size, 4u);
  EXPECT_EQ(List(path + "\\*.*"), (std::vector<std::string>{"./", "../", "long.txt"}));
  EXPECT_EQ(services_.KorDelete(file), kNoError);
  EXPECT_EQ(services_.KorDeleteDir(path), kNoError);
}

// The full path that a user's path names, from a start directory on a drive
// or on a network share (never from the current directory). A drive root
// whose letter is none, the erase job's root for a desktop that names no
// drive, is the start's own root.
struct PathCase {
  const char* name;
  const char* start;
  const char* path;
  const char* full;
};
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

class WindowsPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(WindowsPathTest, APathIsTakenFromTheStartDirectory) {
  std::wstring full;
  ASSERT_TRUE(SystemPath(GetParam().path, Wide(GetParam().start), &full));
  std::string text;
  ASSERT_TRUE(Narrow(full, &text));
  EXPECT_EQ(text, GetParam().full);
}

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
  EXPECT_EQ(TryOpen(GetParam().path,
                    GetParam().action == OpenAction::kOpenIfExists ? kReadDenyNone : kWriteDenyAll,
                    GetParam().action),
            GetParam().expected);
  EXPECT_EQ(services_.DescriptionOfRefusal(GetParam().expected), GetParam().description);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, WindowsServicesCodeTest,
    ::testing::Values(
        CodeCase{"MissingFile", "missing", OpenAction::kOpenIfExists, 110},
        CodeCase{"MissingDirectory", "nodir\\missing", OpenAction::kOpenIfExists, 3},
        CodeCase{"ADirectory", "d", OpenAction::kOpenIfExists, 5, "Is a directory"},
        CodeCase{"ADevice", "NUL", OpenAction::kOpenIfExists, 5, "Not a file on a disk"},
        CodeCase{"EmptyPath", "", OpenAction::kOpenIfExists, 110},
        CodeCase{"CreateInAMissingDirectory", "nodir\\new", OpenAction::kCreateOrReplace, 3},
        CodeCase{"CreateOverADirectory", "d", OpenAction::kCreateOrReplace, 5, "Is a directory"},
        CodeCase{"CreateNewOverAFile", "f", OpenAction::kCreateIfNew, 80},
        CodeCase{"CreateNewOverADirectory", "d", OpenAction::kCreateIfNew, 80},
        CodeCase{"CreateNewInAMissingDirectory", "nodir\\new", OpenAction::kCreateIfNew, 3}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(WindowsServicesTest, DirectoriesAnswerWithTheCodesTheProgramTestsFor) {
  WriteFile(dir_ / "f", "f");
  fs::create_directories(dir_.path() / "full/x");
  EXPECT_EQ(services_.KorSetCurrentDir("missing"), kErrorPathNotFound);
  EXPECT_EQ(services_.KorSetCurrentDir("f"), kErrorPathNotFound);  // a file is no directory
  KorRc rc = kNoError;
  List("missing\\*.*", &rc);
  EXPECT_EQ(rc, kErrorPathNotFound);
  EXPECT_EQ(services_.KorDeleteDir("full"), kErrorDirectoryNotEmpty);
  EXPECT_EQ(services_.KorDelete("missing"), kErrorFileNotFound);
}

// ---- Sharing: the system's own ----

using testing::kCompatibility;
using testing::kModes;
using testing::Mode;

class WindowsSharingTest : public WindowsServicesTest,
                           public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WindowsSharingTest, ANewOpenMeetsAnOpenHeldByAnotherProcess) {
  const std::string file = dir_ / "file";
  WriteFile(file, "original contents");
  Holder holder = Holder::Layer(file, kModes[GetParam()].value);
  ASSERT_TRUE(holder.Holds());
  for (std::size_t fresh = 0; fresh < std::size(kModes); ++fresh) {
    const bool refused = kCompatibility[GetParam()][fresh] == 'X';
    EXPECT_EQ(TryOpen(file, kModes[fresh].value), refused ? kErrorSharingViolation : kNoError)
        << kModes[GetParam()].name << " held, " << kModes[fresh].name << " asked";
  }
  holder.Release();
  for (const Mode& mode : kModes) EXPECT_EQ(TryOpen(file, mode.value), kNoError) << mode.name;
  EXPECT_EQ(ReadFile(file), "original contents");
}

INSTANTIATE_TEST_SUITE_P(Table, WindowsSharingTest, ::testing::Range<std::size_t>(0, 6),
                         [](const auto& i) { return std::string(kModes[i.param].name) + "Held"; });

TEST_F(WindowsServicesTest, ARefusedReplaceLeavesTheFileAsItWas) {
  const std::string file = dir_ / "file";
  WriteFile(file, "original contents");
  Holder holder = Holder::Layer(file, kReadDenyNone);
  ASSERT_TRUE(holder.Holds());
  EXPECT_EQ(TryOpen(file, kWriteDenyAll, OpenAction::kCreateOrReplace), kErrorSharingViolation);
  holder.Release();
  EXPECT_EQ(ReadFile(file), "original contents");
}

// Deny-none shares deletion: another program may rename the source away and
// a new version into its place while it is being copied. (Windows refuses a
// single rename over a file that anyone holds open, whatever its sharing.)
TEST_F(WindowsServicesTest, ACopysSourceMayBeRenamedAndReplacedByAnotherProgramMeanwhile) {
  const std::string source = dir_ / "source", replacement = dir_ / "replacement";
  WriteFile(source, "old");
  WriteFile(replacement, "new");
  FileHandle handle = 0;
  ASSERT_EQ(Open(source, OpenAction::kOpenIfExists, kReadDenyNone, &handle), kNoError);
  EXPECT_TRUE(MoveFileExW(Wide(source).c_str(), Wide(dir_ / "previous").c_str(), 0))
      << GetLastError();
  EXPECT_TRUE(MoveFileExW(Wide(replacement).c_str(), Wide(source).c_str(), 0)) << GetLastError();
  char buffer[8] = {};
  std::uint32_t got = 0;
  EXPECT_EQ(services_.KorRead(handle, buffer, sizeof buffer, &got), kNoError);
  EXPECT_EQ(std::string(buffer, got), "old");  // the copy goes on with what it opened
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  EXPECT_EQ(ReadFile(source), "new");
}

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
    FileHandle reader = 0;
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
  FileHandle reader = 0, again = 0;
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

// ---- Reopening, status and deletion through a handle ----

TEST_F(WindowsServicesTest, TheHandleCallsRefuseWhatTheyCannotDo) {
  WriteFile(dir_ / "f", "f");
  FileHandle handle = 0, other = 0;
  FileStatus status;
  EXPECT_EQ(services_.KorSetFileInfo(99, InfoLevel::kStandard, &status, kFileStatusLength),
            kErrorInvalidHandle);
  EXPECT_EQ(Reopen(99, OpenAction::kOpenIfExists, kReadDenyNone, &other), kErrorInvalidHandle);
  EXPECT_EQ(services_.KorDeleteFile(99), kErrorInvalidHandle);
  EXPECT_EQ(Open(dir_ / "f", OpenAction::kOpenIfExists, kStatusDenyNone, &handle),
            kErrorInvalidParameter);
  ASSERT_EQ(Open(dir_ / "f", OpenAction::kOpenIfExists, kReadDenyNone, &handle), kNoError);
  ASSERT_EQ(services_.KorQueryFileInfo(handle, InfoLevel::kStandard, &status, kFileStatusLength),
            kNoError);
  EXPECT_EQ(services_.KorSetFileInfo(handle, static_cast<InfoLevel>(2), &status, kFileStatusLength),
            kErrorInvalidLevel);
  EXPECT_EQ(services_.KorSetFileInfo(handle, InfoLevel::kStandard, &status, kFileStatusLength - 1),
            kErrorBufferOverflow);
  // Only a writer empties the file.
  EXPECT_EQ(Reopen(handle, OpenAction::kReplaceIfExists, kReadDenyNone, &other),
            kErrorInvalidParameter);
  EXPECT_EQ(Reopen(handle, OpenAction::kReplaceIfExists, kStatusDenyNone, &other),
            kErrorInvalidParameter);
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  EXPECT_EQ(ReadFile(dir_ / "f"), "f");
  EXPECT_EQ(services_.OpenFileCount(), 0u);
}

TEST_F(WindowsServicesTest, ACreateIfNewOpenCreatesOnlyWhatIsNotThere) {
  WriteFile(dir_ / "kept", "kept");
  EXPECT_EQ(TryOpen(dir_ / "kept", kWriteDenyAll, OpenAction::kCreateIfNew), kErrorFileExists);
  EXPECT_EQ(ReadFile(dir_ / "kept"), "kept");
  FileHandle handle = 0;
  ActionTaken actionTaken = ActionTaken::kNone;
  ASSERT_EQ(services_.KorOpen(dir_ / "new", &handle, &actionTaken, 0, 0, OpenAction::kCreateIfNew,
                              kWriteDenyAll, nullptr),
            kNoError);
  EXPECT_EQ(actionTaken, ActionTaken::kCreated);
  std::uint32_t written = 0;
  EXPECT_EQ(services_.KorWrite(handle, "new", 3, &written), kNoError);
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  EXPECT_EQ(TryOpen(dir_ / "new", kWriteDenyAll, OpenAction::kCreateIfNew), kErrorFileExists);
  EXPECT_EQ(ReadFile(dir_ / "new"), "new");
}

// The original name renamed away and a newcomer put there: what the layer
// holds open stays the original. Windows reopens the open file itself; Wine
// reopens by the name the file was opened under, and the layer, finding
// another file there, refuses with 2 rather than hand out the newcomer.
TEST_F(WindowsServicesTest, AReopenAndAStatusChangeReachTheHeldFileNotWhatItsNameNamesNow) {
  const std::string file = dir_ / "file", moved = dir_ / "moved", model = dir_ / "model";
  WriteFile(file, "original");
  // Read-only, so that Wine gives its status handle no right to write
  // attributes, which the layer must do without there.
  testing::SetAttributesOf(file, kAttrReadOnly);
  WriteFile(model, "m");
  testing::SetTimesOf(model, {{1600000001, 123456700}, {1500000003, 987654300}});
  FileHandle reader = 0, status = 0, again = 0;
  ASSERT_EQ(Open(file, OpenAction::kOpenIfExists, kReadDenyNone, &reader), kNoError);
  ASSERT_EQ(Reopen(reader, OpenAction::kOpenIfExists, kStatusDenyNone, &status), kNoError);
  ASSERT_TRUE(MoveFileExW(Wide(file).c_str(), Wide(moved).c_str(), 0)) << GetLastError();
  WriteFile(file, "newcomer");
  const testing::FileTimes newcomerTimes = testing::TimesOf(file);

  const KorRc rc = Reopen(reader, OpenAction::kOpenIfExists, kReadDenyNone, &again);
  if (testing::UnderWine()) {
    EXPECT_EQ(rc, kErrorFileNotFound);
  } else {
    ASSERT_EQ(rc, kNoError);
    EXPECT_EQ(ReadRest(again), "original");
    EXPECT_EQ(services_.KorClose(again), kNoError);
  }
  FileStatus record;
  ASSERT_EQ(Query(model, &record), kNoError);
  record.attributes = kAttrReadOnly | kAttrHidden | kAttrSystem;
  EXPECT_EQ(services_.KorSetFileInfo(status, InfoLevel::kStandard, &record, kFileStatusLength),
            kNoError);
  EXPECT_EQ(testing::AttributesOf(moved) & ~kAttrArchive,
            kAttrReadOnly | kAttrHidden | kAttrSystem);
  EXPECT_TRUE(testing::TimesOf(moved) == testing::TimesOf(model));
  EXPECT_EQ(testing::AttributesOf(file) & ~kAttrArchive, 0u);
  EXPECT_TRUE(testing::TimesOf(file) == newcomerTimes);
  EXPECT_EQ(ReadFile(file), "newcomer");
  EXPECT_EQ(services_.KorClose(status), kNoError);
  EXPECT_EQ(services_.KorClose(reader), kNoError);
}

// A status handle meets no other open: neither one that another process
// holds deny-all, nor a later reopen that empties the file deny-all. A real
// reader does refuse that reopen, and the file keeps its contents.
TEST_F(WindowsServicesTest, AStatusHandleTakesNoPartInSharing) {
  const std::string file = dir_ / "file";
  WriteFile(file, "original contents");
  const FileHandle status = StatusHandle(file);
  FileHandle other = 0;
  {
    Holder holder = Holder::Layer(file, kWriteDenyAll);
    ASSERT_TRUE(holder.Holds());
    ASSERT_EQ(Reopen(status, OpenAction::kOpenIfExists, kStatusDenyNone, &other), kNoError);
    EXPECT_EQ(services_.KorClose(other), kNoError);
    holder.Release();
  }
  {
    Holder holder = Holder::Layer(file, kReadDenyNone);
    ASSERT_TRUE(holder.Holds());
    EXPECT_EQ(Reopen(status, OpenAction::kReplaceIfExists, kWriteDenyAll, &other),
              kErrorSharingViolation);
    holder.Release();
  }
  EXPECT_EQ(ReadFile(file), "original contents");

  ASSERT_EQ(Reopen(status, OpenAction::kReplaceIfExists, kWriteDenyAll, &other), kNoError);
  FileStatus record;
  EXPECT_EQ(services_.KorQueryFileInfo(status, InfoLevel::kStandard, &record, kFileStatusLength),
            kNoError);
  EXPECT_EQ(record.size, 0u);  // emptied
  std::uint32_t count = 0;
  char byte = 0;
  EXPECT_EQ(services_.KorWrite(other, "new", 3, &count), kNoError);
  EXPECT_EQ(services_.KorClose(other), kNoError);
  EXPECT_EQ(services_.KorRead(status, &byte, 1, &count), kErrorAccessDenied);
  EXPECT_EQ(services_.KorWrite(status, "x", 1, &count), kErrorAccessDenied);
  EXPECT_EQ(services_.KorClose(status), kNoError);
  EXPECT_EQ(ReadFile(file), "new");
}

// The deletion reaches the open file once more with DELETE access, which
// does take part in sharing: a holder that does not share deletion refuses it.
TEST_F(WindowsServicesTest, AStatusHandleDeletesItsFileOnceNoOpenRefusesIt) {
  const std::string file = dir_ / "file";
  WriteFile(file, "data");
  const FileHandle status = StatusHandle(file);
  {
    Holder holder = Holder::Layer(file, OpenMode::Reading(Sharing::kDenyWrite));
    ASSERT_TRUE(holder.Holds());
    EXPECT_EQ(services_.KorDeleteFile(status), kErrorSharingViolation);
    holder.Release();
  }
  EXPECT_EQ(ReadFile(file), "data");
  EXPECT_EQ(services_.KorDeleteFile(status), kNoError);
  EXPECT_EQ(services_.KorClose(status), kNoError);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(WindowsServicesTest, AFileJustCreatedDenyAllIsDeletedThroughItsOwnHandle) {
  FileHandle handle = 0;
  ASSERT_EQ(Open(dir_ / "new", OpenAction::kCreateIfNew, kWriteDenyAll, &handle), kNoError);
  std::uint32_t written = 0;
  EXPECT_EQ(services_.KorWrite(handle, "part", 4, &written), kNoError);
  EXPECT_EQ(services_.KorDeleteFile(handle), kNoError);
  EXPECT_EQ(services_.KorWrite(handle, "more", 4, &written), kNoError);  // still open
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  EXPECT_FALSE(fs::exists(dir_.path() / "new"));
}

// The deletion is of the open file, never of what its old name names now.
// Windows deletes the open file under its new name; under Wine, which
// reaches it again by its old name only, the layer finds the newcomer
// there and refuses with 2.
TEST_F(WindowsServicesTest, ADeletionThroughAHandleSparesTheNewcomerAtTheOldName) {
  const std::string file = dir_ / "file", moved = dir_ / "moved";
  WriteFile(file, "original");
  const FileHandle status = StatusHandle(file);
  ASSERT_TRUE(MoveFileExW(Wide(file).c_str(), Wide(moved).c_str(), 0)) << GetLastError();
  WriteFile(file, "newcomer");
  const KorRc rc = services_.KorDeleteFile(status);
  EXPECT_EQ(services_.KorClose(status), kNoError);
  EXPECT_EQ(ReadFile(file), "newcomer");
  if (testing::UnderWine()) {
    EXPECT_EQ(rc, kErrorFileNotFound);
    EXPECT_EQ(ReadFile(moved), "original");
  } else {
    EXPECT_EQ(rc, kNoError);
    EXPECT_FALSE(fs::exists(moved));
  }
}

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

// ---- Links that a user planted ----

// Owners as the system's own security calls (advapi32) give them, to hold
// the layer's reading through ntdll against.
std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text))
    return "(no text: " + std::to_string(GetLastError()) + ")";
  std::string narrow;
  Narrow(text, &narrow);
  LocalFree(text);
  return narrow;
}
std::string OwnerByTheSystem(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error =
      GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return "(error " + std::to_string(error) + ")";
  const std::string text = SidText(owner);
  LocalFree(descriptor);
  return text;
}
std::string TokenUserByTheSystem() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "(no token)";
  unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD got = 0;
  const BOOL read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &got);
  CloseHandle(token);
  return read ? SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) : "(no user)";
}
std::string Text(const std::wstring& wide) {
  std::string narrow;
  Narrow(wide, &narrow);
  return narrow;
}
// The account the system names by the SID `sid`: "DOMAIN\name".
std::string NameByTheSystem(const std::string& sid) {
  PSID binary = nullptr;
  if (!ConvertStringSidToSidW(Wide(sid).c_str(), &binary)) return "(no SID " + sid + ")";
  wchar_t name[256], domain[256];
  DWORD nameLength = 256, domainLength = 256;
  SID_NAME_USE use;
  const BOOL named =
      LookupAccountSidW(nullptr, binary, name, &nameLength, domain, &domainLength, &use);
  LocalFree(binary);
  return named ? Text(domain) + "\\" + Text(name) : sid;
}

TEST(WindowsOwnersTest, OwnersAndTheProcessUserAreThoseTheSystemReports) {
  std::wstring user;
  ASSERT_TRUE(ProcessUser(&user));
  EXPECT_EQ(Text(user), TokenUserByTheSystem());
  TempDir dir;
  WriteFile(dir / "f", "f");
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  // Under Wine a host file of another user (root's) has an owner of its
  // own, S-1-5-7; the others are the running user's there.
  for (const std::string& path :
       {dir / "f", dir.path().string(), Text(system), std::string("Z:\\etc\\passwd")}) {
    if (GetFileAttributesW(Wide(path).c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    const HANDLE file = CreateFileW(Wide(path).c_str(), READ_CONTROL, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
    std::wstring owner;
    EXPECT_TRUE(OwnerOf(file, &owner)) << path;
    CloseHandle(file);
    EXPECT_EQ(Text(owner), OwnerByTheSystem(path)) << path;
  }
}

// Who may lead the program where, as the rule decides it for an
// administrator (kAdmin) in directories that ann, bob and the system own.
constexpr const wchar_t* kAdmin = L"S-1-5-21-7-7-7-500";
constexpr const wchar_t* kAnn = L"S-1-5-21-7-7-7-1001";
constexpr const wchar_t* kBob = L"S-1-5-21-7-7-7-1002";
constexpr const wchar_t* kSystem = L"S-1-5-18";
constexpr const wchar_t* kAdministrators = L"S-1-5-32-544";
constexpr const wchar_t* kTrustedInstaller =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const wchar_t* kWineOther = L"S-1-5-7";  // Wine's owner of other users' files
constexpr const wchar_t* kNobody = L"";            // not told, or nothing there

// Which hand limits a link that is not followed: the directory's owner or
// the link's own, or the directory's owner, which the system does not tell.
enum class Limit { kNone, kDirectoryOwner, kLinkOwner, kDirectoryNotTold };

struct LinkRuleCase {
  const char* name;
  const wchar_t* directory;
  const wchar_t* link;
  const wchar_t* target;
  Limit limit;
};
void PrintTo(const LinkRuleCase& c, std::ostream* os) {
  *os << c.name;
}

class LinkRuleTest : public ::testing::TestWithParam<LinkRuleCase> {};

// Where a link is not followed, the description a person gets says whose hand
// limits it, whose link it is and where.
TEST_P(LinkRuleTest, ALinkLeadsOnlyToWhatTheOwnersWhoHadAHandInItOwn) {
  const LinkRuleCase& c = GetParam();
  const LinkOwners owners{kAdmin, c.directory, c.link, c.target};
  EXPECT_EQ(MayFollowLink(owners), c.limit == Limit::kNone);
  const std::wstring directory = L"C:\\Users\\ann", link = directory + L"\\link";
  const std::optional<Refusal> why = RefusalOfLink(directory, link, owners);
  ASSERT_EQ(why.has_value(), c.limit != Limit::kNone);
  if (!why) return;
  const auto texts = [](const Refusal& refusal) {
    std::vector<std::wstring> values;
    for (const RefusalValue& value : refusal.values) values.push_back(value.text);
    return values;
  };
  if (c.limit == Limit::kDirectoryNotTold) {
    EXPECT_EQ(why->kind, RefusalKind::kOwnerNotTold);
    EXPECT_EQ(texts(*why), std::vector<std::wstring>{directory});
    return;
  }
  EXPECT_EQ(why->kind, RefusalKind::kLinkLedElsewhere);
  const std::wstring limit = c.limit == Limit::kDirectoryOwner ? c.directory : c.link;
  EXPECT_EQ(texts(*why), (std::vector<std::wstring>{limit, c.link, directory}));
}

INSTANTIATE_TEST_SUITE_P(
    Owners, LinkRuleTest,
    ::testing::Values(
        LinkRuleCase{"TheUsersOwnLinkInTheUsersOwnDirectory", kAdmin, kAdmin, kSystem,
                     Limit::kNone},
        LinkRuleCase{"ASystemLinkInASystemDirectory", kTrustedInstaller, kAdministrators, kBob,
                     Limit::kNone},
        LinkRuleCase{"AnnsLinkToWhatAnnOwns", kAnn, kAnn, kAnn, Limit::kNone},
        LinkRuleCase{"AnnsLinkToASystemFile", kAnn, kAnn, kTrustedInstaller,
                     Limit::kDirectoryOwner},
        LinkRuleCase{"AnnsLinkToTheAdministratorsOwn", kAnn, kAnn, kAdmin, Limit::kDirectoryOwner},
        LinkRuleCase{"TheAdministratorsLinkInAnnsDirectoryToAnns", kAnn, kAdmin, kAnn,
                     Limit::kNone},
        LinkRuleCase{"TheAdministratorsLinkInAnnsDirectoryToBobs", kAnn, kAdmin, kBob,
                     Limit::kDirectoryOwner},
        LinkRuleCase{"BobsLinkInAnnsDirectory", kAnn, kBob, kAnn, Limit::kLinkOwner},
        LinkRuleCase{"AnnsLinkInASharedSystemDirectoryToAnns", kSystem, kAnn, kAnn, Limit::kNone},
        LinkRuleCase{"AnnsLinkInASharedSystemDirectoryToTheSystem", kSystem, kAnn, kSystem,
                     Limit::kLinkOwner},
        LinkRuleCase{"ADanglingLinkInAnnsDirectory", kAnn, kAnn, kNobody, Limit::kDirectoryOwner},
        LinkRuleCase{"ADanglingLinkInTheUsersOwnDirectory", kAdmin, kAdmin, kNobody, Limit::kNone},
        LinkRuleCase{"ADirectoryWhoseOwnerIsNotTold", kNobody, kAdmin, kNobody,
                     Limit::kDirectoryNotTold},
        LinkRuleCase{"UnderWineAnotherUsersLinkToThatUsersOwn", kWineOther, kWineOther, kWineOther,
                     Limit::kNone},
        LinkRuleCase{"UnderWineAnotherUsersLinkToTheUsersOwn", kWineOther, kAdmin, kAdmin,
                     Limit::kDirectoryOwner}),
    [](const ::testing::TestParamInfo<LinkRuleCase>& info) { return info.param.name; });

// Which directories a tree removal enters, as the rule decides it for an
// administrator: what ann's directory holds must be ann's.
struct EnterRuleCase {
  const char* name;
  const wchar_t* holder;
  const wchar_t* directory;
  bool enters;
};
void PrintTo(const EnterRuleCase& c, std::ostream* os) {
  *os << c.name;
}

class EnterRuleTest : public ::testing::TestWithParam<EnterRuleCase> {};

TEST_P(EnterRuleTest, ADirectoryIsEnteredOnlyWhereItsHolderCouldHaveEmptiedIt) {
  const EnterRuleCase& c = GetParam();
  EXPECT_EQ(MayEnterDirectory(kAdmin, c.holder, c.directory), c.enters);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, EnterRuleTest,
    ::testing::Values(EnterRuleCase{"AnnsFolderInAnnsDesktop", kAnn, kAnn, true},
                      EnterRuleCase{"TheAdministratorsFolderInAnnsDesktop", kAnn, kAdmin, false},
                      EnterRuleCase{"ASystemFolderInAnnsDirectory", kAnn, kSystem, false},
                      EnterRuleCase{"BobsFolderInAnnsDesktop", kAnn, kBob, false},
                      EnterRuleCase{"AFolderWhoseOwnerIsNotToldInAnns", kAnn, kNobody, false},
                      EnterRuleCase{"AnnsFolderInTheAdministratorsDirectory", kAdmin, kAnn, true},
                      EnterRuleCase{"BobsFolderInASystemDirectory", kAdministrators, kBob, true},
                      EnterRuleCase{"AnyFolderWhereNoOwnerIsTold", kNobody, kBob, true}),
    [](const ::testing::TestParamInfo<EnterRuleCase>& info) { return info.param.name; });

// Makes `link` a junction to the directory `target`, as any user may on
// NTFS; the system's code where it cannot (Wine 8: 50).
DWORD MakeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(Wide(link).c_str(), nullptr)) return GetLastError();
  // A mount point's reparse data: the tag, the length of what follows, then
  // where the target's name and a name to print (none) lie after the head.
  struct MountPointHead {
    DWORD tag;
    WORD dataLength, reserved, substituteOffset, substituteLength, printOffset, printLength;
  };
  const std::wstring substitute = L"\\??\\" + Wide(target);
  const WORD nameBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const MountPointHead head{IO_REPARSE_TAG_MOUNT_POINT,
                            static_cast<WORD>(8 + nameBytes + 4),
                            0,
                            0,
                            nameBytes,
                            static_cast<WORD>(nameBytes + 2),
                            0};
  std::vector<unsigned char> data(sizeof head + nameBytes + 4, 0);
  std::memcpy(data.data(), &head, sizeof head);
  std::memcpy(data.data() + sizeof head, substitute.c_str(), nameBytes);
  const HANDLE directory =
      CreateFileW(Wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD error = directory == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  DWORD got = 0;
  if (directory != INVALID_HANDLE_VALUE &&
      !DeviceIoControl(directory, FSCTL_SET_REPARSE_POINT, data.data(),
                       static_cast<DWORD>(data.size()), nullptr, 0, &got, nullptr)) {
    error = GetLastError();
  }
  if (directory != INVALID_HANDLE_VALUE) CloseHandle(directory);
  if (error != ERROR_SUCCESS) RemoveDirectoryW(Wide(link).c_str());
  return error;
}

// Gives `path` the owner `sid`, which takes SeRestorePrivilege; why it
// could not, or nothing.
std::string GiveOwner(const std::string& path, const wchar_t* sid) {
  HANDLE token = nullptr;
  TOKEN_PRIVILEGES restore{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return "no token";
  const bool enabled =
      LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &restore.Privileges[0].Luid) &&
      AdjustTokenPrivileges(token, FALSE, &restore, 0, nullptr, nullptr) &&
      GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  if (!enabled)
    return "giving a directory another owner takes SeRestorePrivilege (an elevated administrator)";
  PSID owner = nullptr;
  if (!ConvertStringSidToSidW(sid, &owner)) return "ConvertStringSidToSidW failed";
  const DWORD error =
      SetNamedSecurityInfoW(const_cast<wchar_t*>(Wide(path).c_str()), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
  LocalFree(owner);
  if (error != ERROR_SUCCESS) return "SetNamedSecurityInfoW gave " + std::to_string(error);
  if (OwnerByTheSystem(path) != Text(sid)) {
    return std::string(testing::UnderWine() ? "Wine 8" : "this system") +
           " reports success giving a directory another owner and goes on reporting the old one";
  }
  return {};
}

// Starts a search of `pattern` and ends it again; the code of its start.
KorRc StartSearch(Services& services, const std::string& pattern) {
  SearchHandle handle = kNewSearchHandle;
  FindEntry entry;
  std::uint32_t count = 1;
  const KorRc rc = services.KorFindFirst(pattern, &handle, kFindEverything, &entry,
                                         kFindBufferLength, &count, InfoLevel::kStandard);
  if (rc == kNoError) services.KorFindClose(handle);
  return rc;
}

// Each call that looks a path up, through the link at `link` to a directory
// that holds the file `f` and the directory `sub`; in an order in which,
// all let through, none takes away what a later one needs.
std::vector<std::pair<std::string, std::function<KorRc()>>> CallsThrough(Services& services,
                                                                         const std::string& link) {
  const auto open = [&services](const std::string& path, OpenAction action, OpenMode mode) {
    FileHandle handle = 0;
    ActionTaken taken = ActionTaken::kNone;
    const KorRc rc = services.KorOpen(path, &handle, &taken, 0, 0, action, mode, nullptr);
    if (rc == kNoError) services.KorClose(handle);
    return rc;
  };
  const auto status = [&services](const std::string& path, std::uint32_t attributes) {
    FileStatus record{};
    record.attributes = attributes;
    return services.KorSetPathInfo(path, InfoLevel::kStandard, &record, kFileStatusLength, 0);
  };
  return {
      {"KorOpen to read",
       [=] { return open(link + "\\f", OpenAction::kOpenIfExists, kReadDenyNone); }},
      {"KorQueryPathInfo",
       [=, &services] {
         FileStatus record;
         return services.KorQueryPathInfo(link + "\\f", InfoLevel::kStandard, &record,
                                          kFileStatusLength);
       }},
      {"KorSetPathInfo", [=] { return status(link + "\\f", kAttrHidden); }},
      {"KorSetCurrentDir", [=, &services] { return services.KorSetCurrentDir(link); }},
      {"KorFindFirst", [=, &services] { return StartSearch(services, link + "\\sub\\*"); }},
      {"KorOpen to create",
       [=] { return open(link + "\\new", OpenAction::kCreateOrReplace, kWriteDenyAll); }},
      {"KorDelete", [=, &services] { return services.KorDelete(link + "\\f"); }},
      {"KorDeleteDir", [=, &services] { return services.KorDeleteDir(link + "\\sub"); }},
  };
}

// A link in a directory of the running user's may lead anywhere. Under Wine,
// which makes no links, the runner's links on the host stand in.
TEST_F(WindowsServicesTest, ALinkInADirectoryOfTheRunningUsersLeadsAnywhere) {
  std::string base = dir_.path().string();
  if (testing::UnderWine()) {
    const char* fixture = std::getenv("KELVARIX_LINK_FIXTURE");
    if (fixture == nullptr)
      GTEST_SKIP() << "under Wine the runner makes the links: tools/wine-tests";
    base = fixture;
  } else {
    fs::create_directories(dir_.path() / "target");
    fs::create_directories(dir_.path() / "tree");
    WriteFile(dir_ / "target/precious", "p");
    const DWORD error = MakeJunction(dir_ / "tree/link", dir_ / "target");
    if (error != ERROR_SUCCESS) GTEST_SKIP() << "cannot make a junction here: " << error;
  }
  const std::string link = base + "\\tree\\link";
  ASSERT_NE(GetFileAttributesW(Wide(link).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  FileHandle handle = 0;
  ASSERT_EQ(Open(link + "\\precious", OpenAction::kOpenIfExists, kReadDenyNone, &handle), kNoError);
  EXPECT_EQ(ReadRest(handle), "p");
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  FileStatus status;
  EXPECT_EQ(Query(link + "\\precious", &status), kNoError);
  EXPECT_EQ(status.size, 1u);
  EXPECT_EQ(services_.KorSetCurrentDir(link), kNoError);
  EXPECT_EQ(ReadFile("precious"), "p");
  fs::current_path(dir_.path().parent_path());  // out of what is removed
}

// A link in another user's directory leads only to what that user owns:
// every call that looks the path up is refused with 5 and changes nothing,
// until what the link leads to is that user's. The link itself may be
// looked at and deleted all along, as the erase job deletes a link.
TEST_F(WindowsServicesTest, ALinkInAnotherUsersDirectoryLeadsOnlyToWhatThatUserOwns) {
  const std::string anns = dir_ / "anns", target = dir_ / "target";
  fs::create_directories(anns);
  fs::create_directories(dir_.path() / "target/sub");
  WriteFile(dir_ / "target/f", "f");
  const std::string why = GiveOwner(anns, kAnn);
  if (!why.empty()) GTEST_SKIP() << why;
  const DWORD error = MakeJunction(anns + "\\link", target);
  if (error != ERROR_SUCCESS) GTEST_SKIP() << "cannot make a junction here: " << error;
  const auto calls = CallsThrough(services_, anns + "\\link");
  const std::uint32_t attributes = testing::AttributesOf(dir_ / "target/f");
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), kErrorAccessDenied) << name;
  EXPECT_EQ(ReadFile(dir_ / "target/f"), "f");
  EXPECT_EQ(testing::AttributesOf(dir_ / "target/f"), attributes);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "target/sub"));
  EXPECT_FALSE(fs::exists(dir_.path() / "target/new"));
  FileStatus status;
  EXPECT_EQ(Query(anns + "\\link", &status), kNoError);

  ASSERT_EQ(GiveOwner(target, kAnn), "");
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), kNoError) << name;
  EXPECT_FALSE(fs::exists(dir_.path() / "target/f"));
  EXPECT_TRUE(fs::exists(dir_.path() / "target/new"));
  fs::current_path(dir_.path().parent_path());  // out of what is removed
  EXPECT_EQ(services_.KorDelete(anns + "\\link"), kNoError);
  EXPECT_FALSE(fs::exists(fs::symlink_status(anns + "\\link")));
  EXPECT_TRUE(fs::is_directory(target));
}

// What Wine can show of the rule: a host's directory that another user
// (root) owns holds links; Wine shows that owner as S-1-5-7 and the running
// user's files as the running user's. Root's link to root's own directory
// is followed; /proc/self, root's link to the process's own entry (the
// running user's), is refused, though the system itself follows it. The
// link's own status is read either way: no call that acts on the last name
// itself follows it.
struct HostLinkCase {
  const char* name;
  const char* link;       // in a directory that root owns
  const char* file;       // in what it leads to
  const char* directory;  // likewise
  bool followed;
};
void PrintTo(const HostLinkCase& c, std::ostream* os) {
  *os << c.name;
}

class WineHostLinkTest : public WindowsServicesTest,
                         public ::testing::WithParamInterface<HostLinkCase> {};

// Why the host cannot show the case, or nothing.
std::string WhyTheHostShowsNothing(const HostLinkCase& c) {
  const std::string link = c.link, parent = link.substr(0, link.find_last_of('\\') + 1);
  const DWORD attributes = GetFileAttributesW(Wide(link).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return link + " is no link on this host";
  const std::string user = TokenUserByTheSystem(), owner = OwnerByTheSystem(parent);
  const std::string leadsTo = c.followed ? owner : user;
  if (owner == user || OwnerByTheSystem(link) != leadsTo)
    return link + " does not lead from another user's directory to " +
           (c.followed ? "that user's own" : "the running user's own");
  const HANDLE file = CreateFileW(Wide(link + "\\" + c.file).c_str(), GENERIC_READ, kShareAll,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "the system cannot open " + link + "\\" + c.file;
  CloseHandle(file);
  return {};
}

TEST_P(WineHostLinkTest, TheHostsLinksFollowTheRule) {
  if (!testing::UnderWine()) GTEST_SKIP() << "a host's links and owners exist only under Wine";
  const HostLinkCase& c = GetParam();
  const std::string why = WhyTheHostShowsNothing(c);
  if (!why.empty()) GTEST_SKIP() << why;
  const KorRc expected = c.followed ? kNoError : kErrorAccessDenied;
  const std::string link = c.link;
  EXPECT_EQ(TryOpen(link + "\\" + c.file, kReadDenyNone), expected);
  // Why, at a terminal: the directory's owner limits the link. Wine tells
  // a host's link, opened as itself, as owned by what it leads to's owner.
  const std::string parent = link.substr(0, link.find_last_of('\\'));
  EXPECT_EQ(services_.DescriptionOfRefusal(kErrorAccessDenied),
            c.followed ? ""
                       : "leads only to " + NameByTheSystem(OwnerByTheSystem(parent + "\\")) +
                             "'s files: a link of " + NameByTheSystem(TokenUserByTheSystem()) +
                             "'s in " + parent);
  FileStatus status;
  EXPECT_EQ(Query(link + "\\" + c.file, &status), expected);
  EXPECT_EQ(Query(link, &status), kNoError);
  EXPECT_EQ(services_.KorSetCurrentDir(link), expected);
  EXPECT_EQ(StartSearch(services_, link + "\\" + c.directory + "\\*"), expected);
}

INSTANTIATE_TEST_SUITE_P(Host, WineHostLinkTest,
                         ::testing::Values(HostLinkCase{"RootsLinkToRootsOwn", "Z:\\lib",
                                                        "os-release", "x86_64-linux-gnu", true},
                                           HostLinkCase{"RootsLinkToTheRunningUsersOwn",
                                                        "Z:\\proc\\self", "status", "fd", false}),
                         [](const ::testing::TestParamInfo<HostLinkCase>& info) {
                           return info.param.name;
                         });

// ---- System values, interruptions ----

TEST_F(WindowsServicesTest, SystemValuesAreTheBootDriveAndTheVersionInTenths) {
  std::uint32_t values[2] = {};
  ASSERT_EQ(services_.KorQuerySysInfo(kSysBootDrive, kSysBootDrive, values, sizeof values),
            kNoError);
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  EXPECT_EQ(values[0], static_cast<std::uint32_t>(towupper(system[0]) - L'A' + 1));
  ASSERT_EQ(services_.KorQuerySysInfo(kSysVersionMajor, kSysVersionMinor, values, sizeof values),
            kNoError);
  char text[32];
  std::snprintf(text, sizeof text, "%02u.%02u", values[0], values[1]);
  EXPECT_EQ(text, testing::RunningVersionText());
  EXPECT_EQ(values[0] % 10, 0u);
  EXPECT_EQ(values[1] % 10, 0u);
}

TEST(ConsoleInterruptsTest, CtrlCAndCtrlBreakAreNotedOtherEventsAreNot) {
  ConsoleInterrupts interrupts;
  EXPECT_FALSE(interrupts.Noted());
  EXPECT_FALSE(ConsoleInterrupts::HandleEvent(CTRL_LOGOFF_EVENT));
  EXPECT_FALSE(interrupts.Noted());
  EXPECT_TRUE(ConsoleInterrupts::HandleEvent(CTRL_BREAK_EVENT));
  EXPECT_TRUE(interrupts.Noted());
  EXPECT_TRUE(ConsoleInterrupts::HandleEvent(CTRL_C_EVENT));
}

// ---- The jobs end to end against other processes' opens ----

class WindowsJobTest : public ::testing::Test {
 protected:
  ProcessResult Kelvarix(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), testing::ProgramPath(KELVARIX_BINARY));
    return testing::RunProcess(args, input);
  }
  TempDir dir_;
};

TEST_F(WindowsJobTest, ASourceHeldDenyReadWriteGives1With32) {
  WriteFile(dir_ / "src", "data");
  Holder holder = Holder::Raw(dir_ / "src", GENERIC_READ, 0);
  ASSERT_TRUE(holder.Holds());
  const ProcessResult run = Kelvarix({dir_ / "src", dir_ / "dst"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "\a\nKELVARIX error 1: Open of \"" + (dir_ / "src") +
                            "\" for reading failed.\n                  KorOpen rc = 32.\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "dst"));
}

TEST_F(WindowsJobTest, ASourceHeldForReadingAndWritingWithFullSharingIsCopied) {
  WriteFile(dir_ / "src", "data");
  Holder holder = Holder::Raw(dir_ / "src", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(holder.Holds());
  const ProcessResult run = Kelvarix({dir_ / "src", dir_ / "dst", "/V"});
  EXPECT_EQ(run.exitStatus, 100);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(ReadFile(dir_ / "dst"), "data");
}

// The source is read twice, for the copy and for its verification; its
// access time stays, and the copy gets the source's times as they were.
TEST_F(WindowsJobTest, ACopyAndItsVerificationLeaveTheSourcesAccessTime) {
  const std::string why = WhyAccessTimesShowNothing(dir_ / "scratch");
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string data = testing::PatternBytes(200000);
  WriteFile(dir_ / "src", data);
  testing::SetTimesOf(dir_ / "src", kLongAgo);
  const ProcessResult run = Kelvarix({dir_ / "src", dir_ / "dst", "/V"});
  EXPECT_EQ(run.exitStatus, 100);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(AccessTimeOf(dir_ / "src"), kLongAgoAccessed);
  EXPECT_TRUE(testing::TimesOf(dir_ / "dst") == kLongAgo);
  EXPECT_EQ(ReadFile(dir_ / "dst"), data);
}

// The attributes cleared so that the destination could be opened for writing
// are put back when that open is refused.
TEST_F(WindowsJobTest, ADestinationHeldDenyWriteGives2With32AndKeepsItsContentsAndAttributes) {
  WriteFile(dir_ / "src", "new");
  WriteFile(dir_ / "dst", "kept");
  constexpr std::uint32_t kKept = kAttrReadOnly | kAttrHidden | kAttrSystem;
  testing::SetAttributesOf(dir_ / "dst", kKept);
  Holder holder = Holder::Raw(dir_ / "dst", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(holder.Holds());
  const ProcessResult run = Kelvarix({dir_ / "src", dir_ / "dst"});
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.output, "\a\nKELVARIX error 2: Open of \"" + (dir_ / "dst") +
                            "\" for writing failed.\n                  KorOpen rc = 32.\n");
  holder.Release();
  EXPECT_EQ(ReadFile(dir_ / "dst"), "kept");
  EXPECT_EQ(testing::AttributesOf(dir_ / "dst") & ~kAttrArchive, kKept);
  testing::SetAttributesOf(dir_ / "dst", 0);
}

// A running program's executable is held by the loader for reading, sharing
// reading and deletion; the shell test's deny-all open then fails with 32.
TEST_F(WindowsJobTest, AShellProgramHeldAsTheLoaderHoldsItRefusesTheEraseWith300) {
  const testing::ShellDriveTurn turn;
  std::error_code failed;
  fs::create_directories("C:\\ZYL", failed);
  if (failed) GTEST_SKIP() << "cannot make C:\\ZYL: " << failed.message();
  WriteFile("C:\\ZYL\\TARNHUB.EXE", "program");
  fs::create_directories(dir_.path() / "DESKTOP");
  WriteFile(dir_ / "DESKTOP/f", "f");
  ProcessResult run;
  {
    Holder holder =
        Holder::Raw("C:\\ZYL\\TARNHUB.EXE", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    ASSERT_TRUE(holder.Holds());
    run = Kelvarix({"ERASE_DESKTOP", dir_ / "DESKTOP", "C:", "0"}, "YES\n");
  }
  fs::remove_all("C:\\ZYL", failed);
  EXPECT_EQ(run.exitStatus, 300);  // all 32 bits of the exit code
  EXPECT_NE(run.output.find("Quorvane Shell is active"), std::string::npos) << run.output;
  EXPECT_TRUE(fs::exists(dir_.path() / "DESKTOP/f"));
}

// ---- The system's own attrib and the program agree ----

// The system's attrib program, or empty where there is none.
std::string AttribProgram() {
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  const std::wstring program = std::wstring(system, length) + L"\\attrib.exe";
  std::string text;
  if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES || !Narrow(program, &text))
    return {};
  return text;
}

// The attribute letters attrib shows for the file `path`, in alphabetical
// order: the columns before the path on its one line. Windows' attrib puts
// A, S, H and R in other columns than Wine's, and may show more letters, so
// the line is read by its letters, not by their places. The path begins
// with a drive ("C:") or a network name ("\\").
std::string AttribLetters(const std::string& path) {
  const ProcessResult run = testing::RunProcess({AttribProgram(), path});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  std::string line = run.output;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const std::string name = fs::path(path).filename().string();
  const bool endsWithName =
      line.size() > name.size() &&
      std::equal(name.rbegin(), name.rend(), line.rbegin(),
                 [](char a, char b) { return std::toupper(a) == std::toupper(b); });
  std::string letters;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i + 1] == ':' || line.compare(i, 2, "\\\\") == 0) break;
    if (line[i] != ' ') letters += line[i];
  }
  const bool onlyLetters =
      std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  EXPECT_TRUE(endsWithName && onlyLetters && line.find('\n') == std::string::npos)
      << "not attrib's line for " << path << ": " << run.output;
  std::sort(letters.begin(), letters.end());
  return letters;
}

// Gives `path` the attributes `flags` (of "hsr", in that order) with attrib.
// Hidden and system go before read-only: under Wine an ordinary user's file
// keeps them only so. Wine's attrib applies only the last "+" flag of a
// call (over the attributes the file has), and Windows' attrib changes a
// hidden or system file only where the call names those attributes: so each
// call names the flags of the calls before it too (+h, then +h +s, then
// +h +s +r).
void SetWithAttrib(const std::string& path, const std::string& flags) {
  std::vector<std::string> argv{AttribProgram()};
  for (const char flag : flags) {
    argv.push_back(std::string("+") + flag);
    std::vector<std::string> call = argv;
    call.push_back(path);
    const ProcessResult run = testing::RunProcess(call);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(run.output, "") << "attrib +" << flag << " " << path;
  }
}

// A source (and a destination already there) given attributes with attrib,
// copied by the program with its options; attrib's letters for the copy.
// Each of the source's flags shows as its letter, and a new file has the
// archive bit on Windows as under Wine.
struct AttribCase {
  const char* name;
  const char* sourceFlags;       // "hsr" order
  const char* destinationFlags;  // nullptr: no destination before the copy
  const char* options;           // nullptr: none
  const char* copyLetters;       // alphabetical
};
void PrintTo(const AttribCase& c, std::ostream* os) {
  *os << c.name;
}

class WindowsAttribTest : public WindowsJobTest,
                          public ::testing::WithParamInterface<AttribCase> {};

TEST_P(WindowsAttribTest, AttribShowsTheAttributesTheProgramGaveTheCopy) {
  if (AttribProgram().empty()) GTEST_SKIP() << "no attrib.exe in the system directory";
  const AttribCase& c = GetParam();
  const std::string source = dir_ / "source.txt", copy = dir_ / "copy.txt";
  WriteFile(source, "data");
  SetWithAttrib(source, c.sourceFlags);
  std::string sourceLetters = "A" + std::string(c.sourceFlags);
  for (char& letter : sourceLetters) letter = static_cast<char>(std::toupper(letter));
  std::sort(sourceLetters.begin(), sourceLetters.end());
  ASSERT_EQ(AttribLetters(source), sourceLetters) << "attrib did not set " << c.sourceFlags;
  if (c.destinationFlags != nullptr) {
    WriteFile(copy, "older");
    SetWithAttrib(copy, c.destinationFlags);
  }
  std::vector<std::string> args{source, copy};
  if (c.options != nullptr) args.push_back(c.options);
  const ProcessResult run = Kelvarix(args);
  EXPECT_EQ(run.exitStatus, 100);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(ReadFile(copy), "data");
  // Wine reports the archive bit on every file and cannot clear it: a copy
  // whose attributes the program cleared still shows A there. Without its
  // archive bit the check would hold the program to what Wine cannot do.
  std::string expected = c.copyLetters;
  if (testing::UnderWine() && expected.find('A') == std::string::npos) expected = "A" + expected;
  EXPECT_EQ(AttribLetters(copy), expected);
  EXPECT_EQ(AttribLetters(source), sourceLetters);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsAttribTest,
    ::testing::Values(AttribCase{"HiddenSystemReadOnly", "hsr", nullptr, nullptr, "AHRS"},
                      AttribCase{"HiddenAlone", "h", nullptr, nullptr, "AH"},
                      AttribCase{"None", "", nullptr, nullptr, "A"},
                      AttribCase{"ClearedByOptionA", "hsr", nullptr, "/A", ""},
                      AttribCase{"OverAHiddenReadOnlyCopy", "s", "hr", nullptr, "AS"},
                      AttribCase{"ClearedOverAHiddenSystemReadOnlyCopy", "hsr", "hsr", "/A", ""}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- The erase job over each spelling of a desktop ----

// Wine's host name of a file (what "Z:" maps), or empty on Windows.
std::string HostPathOf(const std::string& path) {
  using Call = char*(CDECL*)(const wchar_t*);
  const auto call = reinterpret_cast<Call>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* host = call != nullptr ? call(Wide(path).c_str()) : nullptr;
  if (host == nullptr) return {};
  std::string text = host;
  HeapFree(GetProcessHeap(), 0, host);
  return text;
}

std::string WithSeparators(std::string path, char separator) {
  std::replace_if(
      path.begin(), path.end(), [](char c) { return c == '/' || c == '\\'; }, separator);
  return path;
}

// A directory of the test's own on a network share: under Wine below the
// share that tools/wine-tests maps (KELVARIX_SHARE_FIXTURE), on Windows the
// test's directory itself through its drive's administrative share. Empty
// where there is none.
std::string ShareDirFor(const std::string& dir) {
  if (!testing::UnderWine()) {
    const std::string share = "\\\\localhost\\" + dir.substr(0, 1) + "$" + dir.substr(2);
    return GetFileAttributesW(Wide(share).c_str()) != INVALID_FILE_ATTRIBUTES ? share : "";
  }
  const char* fixture = std::getenv("KELVARIX_SHARE_FIXTURE");
  if (fixture == nullptr) return {};
  const std::string share = fixture + ("\\" + fs::path(dir).filename().string());
  std::error_code failed;
  fs::create_directory(share, failed);
  return failed ? "" : share;
}

// Where the program starts, the desktop as the user types it there, and
// where the test makes that tree.
struct Spelling {
  std::string start;
  std::string desktop;
  std::string tree;
};
struct SpellingCase {
  const char* name;
  bool onShare;  // needs a share (skipped without one)
  Spelling (*spell)(const std::string& dir, const std::string& share);
};
void PrintTo(const SpellingCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kSkips =
    "\aKELVARIX:  No boot drive was passed.  TARNHUB checking will be skipped.\n"
    "\aKELVARIX:  No Zyl version was passed.  Version checking will be skipped.\n";

// Each spelling names the same tree, which is erased with 199; every printed
// line shows the desktop as the user typed it. The first letter of "desk"
// is no drive's: the job must not take it for one.
class WindowsDesktopSpellingTest : public ::testing::TestWithParam<SpellingCase> {
 protected:
  ~WindowsDesktopSpellingTest() override {
    std::error_code ignored;
    if (!share_.empty() && testing::UnderWine()) fs::remove_all(share_, ignored);
  }
  TempDir dir_;
  std::string share_;
};

TEST_P(WindowsDesktopSpellingTest, TheDesktopIsErasedAndPrintedAsTyped) {
  if (GetParam().onShare) {
    share_ = ShareDirFor(dir_.path().string());
    if (share_.empty()) {
      GTEST_SKIP() << (testing::UnderWine() ? "under Wine the runner maps the share: "
                                              "tools/wine-tests"
                                            : "no administrative share for this user");
    }
  }
  const Spelling spelling = GetParam().spell(dir_.path().string(), share_);
  fs::create_directories(spelling.tree + "\\sub");
  WriteFile(spelling.tree + "\\a", "a");
  WriteFile(spelling.tree + "\\sub\\b", "b");
  const std::string& d = spelling.desktop;
  const ProcessResult run =
      testing::RunProcess({testing::ProgramPath(KELVARIX_BINARY), "ERASE_DESKTOP", d, "0", "0"},
                          "YES\n", spelling.start);
  EXPECT_EQ(run.exitStatus, 199);
  EXPECT_EQ(run.output, kSkips + testing::ExpectedPrompt(d) + "Erase -------> " + d +
                            "\\a\nErase -------> " + d + "\\sub\\b\nRD ======> " + d +
                            "\\sub\nRD ======> " + d +
                            "\n.......................... KorFind count = 9\n"
                            "\nKELVARIX:  Desktop has been deleted successfully.\n\n");
  EXPECT_FALSE(fs::exists(spelling.tree));
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, WindowsDesktopSpellingTest,
    ::testing::Values(
        SpellingCase{"Relative", false,
                     [](const std::string& dir, const std::string&) {
                       return Spelling{dir, "desk", dir + "\\desk"};
                     }},
        SpellingCase{"DotRelative", false,
                     [](const std::string& dir, const std::string&) {
                       return Spelling{dir, ".\\desk", dir + "\\desk"};
                     }},
        SpellingCase{"RootedOnTheStartDrive", false,
                     [](const std::string& dir, const std::string&) {
                       return Spelling{dir, dir.substr(2) + "\\desk", dir + "\\desk"};
                     }},
        // A host path, which Wine maps through Z:, from a start there; on
        // Windows a rooted path with slashes.
        SpellingCase{
            "HostPath", false,
            [](const std::string& dir, const std::string&) {
              const std::string host = HostPathOf(dir);
              if (host.empty())
                return Spelling{dir, WithSeparators(dir.substr(2), '/') + "/desk", dir + "\\desk"};
              return Spelling{"Z:" + WithSeparators(host, '\\'), host + "/desk", dir + "\\desk"};
            }},
        SpellingCase{"OnAShare", true,
                     [](const std::string& dir, const std::string& share) {
                       return Spelling{dir, share + "\\desk", share + "\\desk"};
                     }}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kelvarix
