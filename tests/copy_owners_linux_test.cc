// The copy job's owners on Linux, as cp -p gives them: a copy that root
// makes or replaces takes its source's owner and group, an ordinary user's
// copy is hers; and no access beyond the source's bits comes from the
// directory's default access control list or the replaced file's own.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/option_flags.h"
#include "core/result_codes.h"
#include "tests/copy_fixture.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

using testing::WriteFile;

// ---- Owners, as cp -p gives them ----

struct Owners {
  uid_t user;
  gid_t group;
};
Owners OwnersOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return {st.st_uid, st.st_gid};
}
bool operator==(const Owners& a, const Owners& b) {
  return a.user == b.user && a.group == b.group;
}
std::ostream& operator<<(std::ostream& os, const Owners& o) {
  return os << o.user << ":" << o.group;
}

// A new copy that root makes takes its source's owner and group, and so its
// set-id bits; a restored file is the user's again, and a group's file
// stays the group's in a directory that gives new files its own group.
// Only the source's bits let anyone in: nobody, whose directory it is, can
// read a copy of root's private file.
TEST_F(CopyTest, ANewCopyTakesItsSourcesOwnerAndGroup) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to give files to other users";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string home = dir_ / "home";
  fs::create_directory(home);
  ASSERT_EQ(chown(home.c_str(), testing::kNobody, testing::kNoGroup), 0);
  // Her directory gives new files its group (nogroup), and lets her in.
  const std::string restore = home + "/restore";
  fs::create_directory(restore);
  ASSERT_EQ(chown(restore.c_str(), testing::kNobody, testing::kNoGroup), 0);
  ASSERT_EQ(chmod(restore.c_str(), 02770), 0);
  struct Case {
    const char* name;
    Owners source;
    unsigned mode;
    std::string destination;
    bool sheReads;  // nobody may read the copy
  };
  const Case cases[] = {
      {"HerFileToANewNameInHerHome",
       {testing::kNobody, testing::kNoGroup},
       0640,
       home + "/app.ini",
       true},
      {"RootsGroupFileIntoHerDirectoryOfHerGroup",
       {0, testing::kOtherGroup},
       0640,
       restore + "/shadowed",
       false},
      {"ASetIdFileOfAnotherUser",
       {testing::kOtherUser, testing::kOtherGroup},
       06755,
       home + "/tool",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = MakeSource(std::string("src-") + c.name, 100);
    ASSERT_EQ(chown(source.c_str(), c.source.user, c.source.group), 0);
    ASSERT_EQ(chmod(source.c_str(), c.mode), 0);  // after the owner, which clears set-id bits
    ASSERT_EQ(Copy(source, c.destination, OPT_VERIFY), kResultCopied);
    EXPECT_EQ(OwnersOf(c.destination), c.source);
    EXPECT_EQ(FileState::Of(c.destination).mode, c.mode);
    EXPECT_EQ(testing::OpenErrorAsNobody(c.destination) == 0, c.sheReads);
  }
}

// A list that lets `user` read and write, besides the owner and group.
std::string AclGiving(uid_t user) {
  namespace t = testing;
  return t::AclOf({{t::kAclOwner, 6, t::kAclNoId},
                   {t::kAclUser, 6, user},
                   {t::kAclOwningGroup, 4, t::kAclNoId},
                   {t::kAclMask, 6, t::kAclNoId},
                   {t::kAclOthers, 0, t::kAclNoId}});
}

// A directory whose default access control list lets nobody read and write
// every new file gives a new copy no access beyond the source's bits: the
// list it inherited goes, and its mode is the whole of its access. So does
// a replaced file's own list: the copy is its source's.
TEST_F(CopyTest, ACopyGetsNoAccessBeyondItsSourcesBitsFromItsDirectory) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to open as another user";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string shared = dir_ / "shared";
  fs::create_directory(shared);
  const std::string acl = AclGiving(testing::kNobody);
  if (setxattr(shared.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no access control lists: " << std::strerror(errno);
  }
  const std::string source = MakeSource("private", 100, 0640);
  WriteFile(shared + "/probe", "");
  ASSERT_EQ(testing::OpenErrorAsNobody(shared + "/probe"), 0) << "the default list lets her in";
  ASSERT_EQ(Copy(source, shared + "/copy"), kResultCopied);
  char list[256];
  EXPECT_LT(getxattr((shared + "/copy").c_str(), "system.posix_acl_access", list, sizeof list), 0);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(FileState::Of(shared + "/copy").mode, 0640u);
  EXPECT_EQ(testing::OpenErrorAsNobody(shared + "/copy"), EACCES);
  // The probe, replaced, loses the list it had (and with it her access).
  ASSERT_EQ(Copy(source, shared + "/probe"), kResultCopied);
  EXPECT_LT(getxattr((shared + "/probe").c_str(), "system.posix_acl_access", list, sizeof list), 0);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(testing::OpenErrorAsNobody(shared + "/probe"), EACCES);
}

// A replaced file ends as its source's owner's, as with cp -p, and nobody
// else may open it while it is written. The attack: her project directory,
// which the other user may write too; he renames a decoy of his over her
// report just before root restores it. Root's copy makes the file its own
// before it empties it (the other user, stopped at that moment, cannot
// open it), and the stamp gives it her owner and group and her bits: it
// ends hers, and he cannot read it. Without the decoy, her own report
// replaced likewise ends hers.
TEST_F(CopyTest, AReplacedFileEndsAsItsSourcesOwnersAndIsNobodyElsesMeanwhile) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to own files by other users";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string project = dir_ / "project";
  fs::create_directory(project);
  ASSERT_EQ(chown(project.c_str(), testing::kNobody, testing::kNoGroup), 0);
  ASSERT_EQ(chmod(project.c_str(), 0777), 0);
  const std::string source = dir_ / "saved-report", report = project + "/report.txt";
  WriteFile(source, "her private report");
  ASSERT_EQ(chown(source.c_str(), testing::kNobody, testing::kNoGroup), 0);
  ASSERT_EQ(chmod(source.c_str(), 0600), 0);
  for (const bool decoy : {true, false}) {
    SCOPED_TRACE(decoy ? "over his decoy" : "over her own report");
    ASSERT_TRUE(testing::RunInChildAsNobody([&] {
      WriteFile(report, "her old report");
      chmod(report.c_str(), 0600);
    }));
    if (decoy) {
      ASSERT_TRUE(testing::RunInChildAs(testing::kOtherUser, testing::kOtherGroup, [&] {
        WriteFile(project + "/decoy", "his decoy");
        chmod((project + "/decoy").c_str(), 0644);
        if (rename((project + "/decoy").c_str(), report.c_str()) != 0) throw errno;
      }));
    }
    bool stopped = false;
    int openedMeanwhile = -1;
    const testing::ProcessResult run = testing::RunStoppedAtSystemCall(
        {KELVARIX_BINARY, source, report, "/V"}, "",
        [](const testing::SystemCall& call) { return call.number == SYS_ftruncate; }, 1,
        [&](pid_t) {
          openedMeanwhile = testing::OpenErrorAs(testing::kOtherUser, testing::kOtherGroup, report);
        },
        &stopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(run.exitStatus, 100) << run.output;
    EXPECT_EQ(openedMeanwhile, EACCES);
    EXPECT_EQ(testing::ReadFile(report), "her private report");
    EXPECT_EQ(OwnersOf(report), (Owners{testing::kNobody, testing::kNoGroup}));
    EXPECT_EQ(FileState::Of(report).mode, 0600u);
    EXPECT_EQ(testing::OpenErrorAs(testing::kOtherUser, testing::kOtherGroup, report), EACCES);
  }
}

// An ordinary user's copy is hers, whoever owns the source: it cannot be
// given away, and the set-id bits of another owner and group go with that.
TEST_F(CopyTest, AnOrdinaryUsersCopyIsHersWithoutAnotherOwnersSetIdBits) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to own a file by another user";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  const std::string source = MakeSource("tool", 100);
  ASSERT_EQ(chown(source.c_str(), testing::kOtherUser, testing::kOtherGroup), 0);
  ASSERT_EQ(chmod(source.c_str(), 06755), 0);
  const std::string destination = dir_ / "mine";
  struct Result {
    std::int32_t result = -1;
  };
  const auto run = testing::RunUnprivileged<Result>([&](Result& r) {
    const auto host = testing::MakeHost(dir_.path().string());
    StringConsole console;
    Context ctx(*host, console);
    r.result = CopyInUseFile(ctx, source, destination, OPT_VERIFY);
  });
  ASSERT_TRUE(run);
  EXPECT_EQ(run->result, kResultCopied);
  EXPECT_EQ(OwnersOf(destination), (Owners{testing::kNobody, testing::kNoGroup}));
  EXPECT_EQ(FileState::Of(destination).mode, 0755u);
}

// ---- Every user, option and mode, beside cp -p ----

constexpr mode_t kTableModes[] = {0004, 0044, 0444, 0604, 0644, 0755, 0777};
struct TableVariant {
  const char* name;
  std::uint16_t options;
  bool ontoAnExistingFile;
};
constexpr TableVariant kTableVariants[] = {{"plain", 0, false},
                                           {"/A", OPT_CLEAR_ATTRIBUTES, false},
                                           {"/V", OPT_VERIFY, false},
                                           {"/A /V", OPT_CLEAR_ATTRIBUTES | OPT_VERIFY, false},
                                           {"onto an existing file", 0, true}};
constexpr std::size_t kTableCases = std::size(kTableModes) * std::size(kTableVariants);

// What the job and cp -p did in each case of the table, recorded by the
// process that ran them (a child, for an ordinary user).
struct TableRun {
  std::int32_t result[kTableCases];
  std::size_t leftOpen[kTableCases];  // descriptors and blocks the layer still held
  int cpStatus[kTableCases];
};

// Each mode and variant in turn: a source of that mode, copied by the job
// to job-N and by cp -p to cp-N, both onto a file of hers where the variant
// says.
void CopyEveryCase(const std::vector<std::string>& sources, const std::string& dir, TableRun& run) {
  for (std::size_t i = 0; i < kTableCases; ++i) {
    const TableVariant& variant = kTableVariants[i % std::size(kTableVariants)];
    const std::string job = dir + "/job-" + std::to_string(i);
    const std::string cp = dir + "/cp-" + std::to_string(i);
    if (variant.ontoAnExistingFile) {
      WriteFile(job, "her old contents");
      WriteFile(cp, "her old contents");
    }
    const auto host = testing::MakeHost(dir);
    StringConsole console;
    Context ctx(*host, console);
    run.result[i] = CopyInUseFile(ctx, sources[i], job, variant.options);
    run.leftOpen[i] = host->OpenFileCount() + host->HeldBlockCount();
    run.cpStatus[i] = testing::RunProcess({"/bin/cp", "-p", sources[i], cp}).exitStatus;
  }
}

// Root, and an ordinary user in a directory of hers, copy sources of every
// mode another user gives (0004 to 0777: each readable by others alone or
// more), plain, /A, /V, both, and onto a file of hers: each copy ends with
// cp -p's owner, group, mode (/A gives the owner write besides: no
// read-only attribute) and write time, and, for root, its access time; and
// the layer holds nothing after it. Her copy of a file she may only read
// keeps the descriptor it was written through for its last steps, so its
// stamp and flush reach it whatever mode they give. An ordinary user alone
// (the tests not run as root) copies her own files: where her bits keep
// her out, both fail, and a file of hers is left as it was.
TEST_F(CopyTest, EveryUserModeAndOptionEndsAsWithCpP) {
  const bool root = testing::IsRoot();
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  for (const bool asRoot : {true, false}) {
    if (asRoot && !root) continue;
    const std::string who = asRoot ? "root" : "an ordinary user";
    const std::string dir = dir_ / (asRoot ? "root" : "user");
    fs::create_directory(dir);
    if (root && !asRoot) {
      ASSERT_EQ(chown(dir.c_str(), testing::kNobody, testing::kNoGroup), 0);
    }
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < kTableCases; ++i) {
      const mode_t mode = kTableModes[i / std::size(kTableVariants)];
      sources.push_back(MakeSource(who + "-src-" + std::to_string(i), 3000, mode));
      if (root) {
        ASSERT_EQ(chown(sources.back().c_str(), testing::kOtherUser, testing::kOtherGroup), 0);
      }
    }
    std::optional<TableRun> run;
    if (asRoot) {
      run.emplace();
      CopyEveryCase(sources, dir, *run);
    } else {
      run =
          testing::RunUnprivileged<TableRun>([&](TableRun& r) { CopyEveryCase(sources, dir, r); });
    }
    ASSERT_TRUE(run);
    for (std::size_t i = 0; i < kTableCases; ++i) {
      const mode_t mode = kTableModes[i / std::size(kTableVariants)];
      const TableVariant& variant = kTableVariants[i % std::size(kTableVariants)];
      std::ostringstream where;
      where << who << ", mode " << std::oct << mode << ", " << variant.name;
      SCOPED_TRACE(where.str());
      const std::string job = dir + "/job-" + std::to_string(i);
      const std::string cp = dir + "/cp-" + std::to_string(i);
      EXPECT_EQ(run->leftOpen[i], 0u);
      if (run->cpStatus[i] != 0) {
        EXPECT_EQ(run->result[i], kResultSourceOpenFailed);
        EXPECT_EQ(FileState::Of(job).exists, variant.ontoAnExistingFile);
        if (variant.ontoAnExistingFile) {
          EXPECT_EQ(testing::ReadFile(job), "her old contents");
        }
        continue;
      }
      ASSERT_EQ(run->result[i], kResultCopied);
      const FileState copied = FileState::Of(job);
      const FileState expected = FileState::Of(cp);
      EXPECT_EQ(copied.contents, expected.contents);
      EXPECT_EQ(OwnersOf(job), OwnersOf(cp));
      const mode_t ownerWrite = (variant.options & OPT_CLEAR_ATTRIBUTES) != 0 ? 0200 : 0;
      EXPECT_EQ(copied.mode, expected.mode | ownerWrite);
      EXPECT_EQ(copied.times.written.seconds, expected.times.written.seconds);
      EXPECT_EQ(copied.times.written.nanoseconds, expected.times.written.nanoseconds);
      // Her reads move the source's access time (she may not read without
      // moving it); cp -p gives its copy the time from before its read.
      if (asRoot) {
        EXPECT_EQ(copied.times, expected.times);
      }
    }
  }
}

}  // namespace
}  // namespace kelvarix
