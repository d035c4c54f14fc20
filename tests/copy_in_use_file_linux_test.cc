// The copy job on Linux alone: permission bits and owners, drive paths, links,
// mounts that refuse or fill up, a source that changes while it is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/option_flags.h"
#include "core/result_codes.h"
#include "tests/copy_fixture.h"

namespace kelvarix {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using testing::DosAttrib;

off_t Allocated(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_blocks * 512 : -1;
}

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

// A POSIX access control list, as the kernel keeps it in an extended
// attribute: a version, then (tag, permissions, id) entries.
std::string AclGiving(uid_t user) {
  struct Entry {
    std::uint16_t tag, permissions;
    std::uint32_t id;
  };
  constexpr std::uint32_t kVersion = 2;
  constexpr std::uint32_t kNoId = 0xFFFFFFFF;
  const Entry entries[] = {{0x01, 6, kNoId},   // the owner
                           {0x02, 6, user},    // the user named
                           {0x04, 4, kNoId},   // the owning group
                           {0x10, 6, kNoId},   // the mask
                           {0x20, 0, kNoId}};  // others
  std::string acl(reinterpret_cast<const char*>(&kVersion), sizeof kVersion);
  acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return acl;
}

// A directory whose default access control list lets nobody read and write
// every new file gives a new copy no access beyond the source's bits: the
// list it inherited goes, and its mode is the whole of its access. A
// replaced file keeps its list, as it keeps its owner.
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
  // The probe, replaced, keeps the list it has (and with it her access).
  ASSERT_EQ(Copy(source, shared + "/probe"), kResultCopied);
  EXPECT_GT(getxattr((shared + "/probe").c_str(), "system.posix_acl_access", list, sizeof list), 0);
}

// A copy that replaces a file keeps that file's owner and group: the
// restored settings are still hers.
TEST_F(CopyTest, AReplacedFileKeepsItsOwnerAndGroup) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to own a file by another user";
  const std::string source = MakeSource("src", 100, 0644);
  const std::string destination = dir_ / "hers.ini";
  WriteFile(destination, "her old settings");
  ASSERT_EQ(chown(destination.c_str(), testing::kNobody, testing::kNoGroup), 0);
  ASSERT_EQ(Copy(source, destination, OPT_VERIFY), kResultCopied);
  EXPECT_EQ(OwnersOf(destination), (Owners{testing::kNobody, testing::kNoGroup}));
  EXPECT_EQ(FileState::Of(destination).mode, 0644u);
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

TEST_F(CopyTest, DrivePathsAndRelativePathsNameFilesUnderTheirRoots) {
  fs::create_directory(dir_.path() / "SAVE");
  MakeSource("B.INI", 100);
  // The layer's drive root and start directory are both the test directory.
  ASSERT_EQ(Copy("C:\\B.INI", "d:\\SAVE\\B.INI"), kResultCopied);
  ASSERT_EQ(Copy("SAVE/B.INI", "copy.ini"), kResultCopied);
  EXPECT_EQ(ReadFile(dir_ / "copy.ini"), ReadFile(dir_ / "B.INI"));
}

// A rescue system or a bare chroot has no /proc: the program runs in a mount
// namespace of its own where /proc is an empty tmpfs. The copy clears and
// stamps its destination all the same, a file it holds for writing is in
// use for another instance, and the erase makes a read-only directory
// writable to empty it.
TEST_F(CopyTest, CopiesAndErasesWhereProcIsNotMounted) {
  if (!testing::IsRoot()) GTEST_SKIP() << "hiding /proc in a mount namespace needs root";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' run-time part of the program reads /proc";
#endif
  // A chroot whose root is no mount point (or a container) has no mount
  // namespace to give.
  const auto namespaced = testing::RunProcess({"/usr/bin/unshare", "--mount", "/bin/true"});
  if (namespaced.exitStatus != 0) {
    GTEST_SKIP() << "no mount namespace can be made here: " << namespaced.errors;
  }
  // `asNobody`: run as nobody, whom a read-only directory stops until the
  // erase makes it writable.
  const auto withoutProc = [](std::vector<std::string> args, const std::string& input = {},
                              bool asNobody = false) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                     "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
    if (asNobody) {
      argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(testing::kNobody),
                               "--regid=" + std::to_string(testing::kNoGroup), "--clear-groups"});
    }
    argv.push_back(testing::ProgramPath(KELVARIX_BINARY));
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProcess(argv, input);
  };
  const std::string source = MakeSource("src", 100000);
  const std::string existing = dir_ / "existing";
  WriteFile(existing, "an older copy");
  testing::SetAttributesOf(existing, kAttrReadOnly | kAttrHidden);
  for (const std::string& destination : {dir_ / "new", existing}) {
    SCOPED_TRACE(destination);
    const auto run = withoutProc({source, destination, "/V"});
    ASSERT_EQ(run.exitStatus, kResultCopied) << run.output << run.errors;
    const FileState copy = FileState::Of(destination);
    EXPECT_EQ(copy.contents, ReadFile(source));
    EXPECT_EQ(copy.attributes, kAttrHidden | kAttrSystem | kAttrArchive) << copy;
    EXPECT_EQ(copy.mode, 0640u);
    EXPECT_TRUE(copy.SameTimes(FileState::Of(source))) << copy;
  }

  // A file held for writing there is in use for every other instance.
  const std::string held = dir_ / "held";
  std::vector<std::string> hold = {"/usr/bin/unshare",
                                   "--mount",
                                   "/bin/sh",
                                   "-c",
                                   "mount -t tmpfs none /proc && exec \"$0\" \"$@\"",
                                   testing::ProgramPath(KELVARIX_HOLD_BINARY),
                                   held,
                                   "11",
                                   "12"};
  testing::InteractiveProcess holder(hold);
  ASSERT_TRUE(holder.WaitForOutputContaining("rc=0", 30)) << holder.output();
  const auto second =
      testing::RunProcess({testing::ProgramPath(KELVARIX_BINARY), held, dir_ / "other"});
  holder.Finish();
  EXPECT_EQ(second.exitStatus, kResultSourceOpenFailed) << second.output;
  EXPECT_NE(second.output.find("KorOpen rc = 32."), std::string::npos) << second.output;

  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  fs::create_directories(dir_.path() / "home" / "desk" / "locked");
  WriteFile(dir_ / "home/desk/locked/f", "f");
  for (const char* path : {"home", "home/desk", "home/desk/locked", "home/desk/locked/f"}) {
    ASSERT_EQ(chown((dir_ / path).c_str(), testing::kNobody, testing::kNoGroup), 0);
  }
  ASSERT_EQ(chmod((dir_ / "home/desk/locked").c_str(), 0555), 0);
  const auto erase = withoutProc({"ERASE_DESKTOP", dir_ / "home/desk", "0", "0"}, "YES\n", true);
  EXPECT_EQ(erase.exitStatus, kResultDesktopErased) << erase.output;
  EXPECT_FALSE(fs::exists(dir_.path() / "home/desk"));
}

// Another instance's copy of the destination that this copy is writing
// (held deny-read-write) is refused with 32, over a new file and over an
// existing one: the open is recorded where every instance sees it, however
// the layer reaches the file (both ways: tests/CMakeLists.txt).
TEST_F(CopyTest, ADestinationBeingWrittenIsInUseForAnotherInstance) {
  const std::string source = MakeSource("src", 300000);
  for (const CopyMethod method : {CopyMethod::kKernel, CopyMethod::kChunks}) {
    for (const bool existed : {false, true}) {
      SCOPED_TRACE(std::string(NameOf(method)) + (existed ? ", over an existing file" : ""));
      const std::string destination = dir_ / (existed ? "old" : "new");
      fs::remove(destination);
      if (existed) WriteFile(destination, "previous");
      FaultServices services(*host_);
      UseMethod(services, method);
      testing::ProcessResult other;
      const Moment moment = WhileWritten(method);
      services.BeforeCall(moment.service, moment.call, [&] {
        other = testing::RunProcess(
            {testing::ProgramPath(KELVARIX_BINARY), destination, dir_ / "other"});
      });
      Context ctx(services, console_);
      ASSERT_EQ(CopyInUseFile(ctx, source, destination, 0), kResultCopied);
      EXPECT_EQ(other.exitStatus, kResultSourceOpenFailed) << other.output;
      EXPECT_NE(other.output.find("KorOpen rc = 32."), std::string::npos) << other.output;
      EXPECT_FALSE(fs::exists(dir_ / "other"));
    }
  }
}

// A destination that another program deletes just before the stamp has no
// name left to stamp: the copy ends in 20 with code 2, however the layer
// reaches the file.
TEST_F(CopyTest, ADestinationDeletedJustBeforeTheStampEndsIn20) {
  const std::string source = MakeSource("src", 1000);
  const std::string destination = dir_ / "dst";
  // The stamp is the only status change of a copy onto a new file.
  services_.BeforeCall(Service::kSetFileInfo, 1, [&] { fs::remove(destination); });
  EXPECT_EQ(Copy(source, destination), kResultStampFailed);
  EXPECT_EQ(ctx_.LastSystemRc, static_cast<std::int32_t>(kErrorFileNotFound));
  EXPECT_FALSE(fs::exists(destination));
}

// A copy of a private file, new or over a file that others may read, is
// owner-only from the moment it holds a part of its contents until the
// stamp gives it the source's bits: no other user opens it meanwhile.
TEST_F(CopyTest, ACopyIsOwnerOnlyUntilItIsStamped) {
  const std::string source = MakeSource("src", 200000, 0600);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // others may reach the files
  for (const CopyMethod method : {CopyMethod::kKernel, CopyMethod::kChunks}) {
    for (const bool existed : {false, true}) {
      SCOPED_TRACE(std::string(NameOf(method)) +
                   (existed ? ", over a file that others may read" : ", a new file"));
      const std::string destination = dir_ / (existed ? "old" : "new");
      fs::remove(destination);
      if (existed) {
        WriteFile(destination, "readable by everybody");
        ASSERT_EQ(chmod(destination.c_str(), 0644), 0);
      }
      FaultServices services(*host_);
      UseMethod(services, method);
      mode_t modeWhileWritten = 0;
      int otherUserOpen = -1;
      const Moment moment = WhileWritten(method);
      services.BeforeCall(moment.service, moment.call, [&] {
        modeWhileWritten = FileState::Of(destination).mode;
        if (testing::IsRoot()) otherUserOpen = testing::OpenErrorAsNobody(destination);
      });
      Context ctx(services, console_);
      ASSERT_EQ(CopyInUseFile(ctx, source, destination, 0), kResultCopied);
      EXPECT_EQ(modeWhileWritten & 077, 0u) << std::oct << modeWhileWritten;
      if (testing::IsRoot()) {
        EXPECT_EQ(otherUserOpen, EACCES);
      }
      EXPECT_EQ(FileState::Of(destination).mode, 0600u);
    }
  }
}

TEST_F(CopyTest, ACopyOfAPublicFileGetsItsBitsWithTheStamp) {
  const std::string source = MakeSource("src", 10, 0644);
  ASSERT_EQ(Copy(source, dir_ / "dst"), kResultCopied);
  EXPECT_EQ(FileState::Of(dir_ / "dst").mode, 0644u);
}

// Replacing a file that the user may write but does not own: nothing in the
// clearing of its attributes needs ownership when nothing there changes, so
// the contents are replaced; only the stamp (times, bits) is refused.
TEST_F(CopyTest, AWritableFileOfAnotherOwnerIsReplacedAndOnlyTheStampIsRefused) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to own a file that another user writes";
  const std::string source = MakeSource("src", 100000, 0644);
  const std::string destination = dir_ / "dst";
  WriteFile(destination, "root's old contents");
  ASSERT_EQ(chmod(destination.c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const FileState before = FileState::Of(destination);
  struct Results {
    std::int32_t result;
    std::int32_t lastSystemRc;
  };
  const std::string dir = dir_.path();
  const auto run = testing::RunUnprivileged<Results>([&](Results& r) {
    LinuxServices host(dir, dir);
    StringConsole console;
    Context ctx(host, console);
    r.result = CopyInUseFile(ctx, source, destination, 0);
    r.lastSystemRc = ctx.LastSystemRc;
  });
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->result, kResultStampFailed);
  EXPECT_EQ(run->lastSystemRc, 5);
  const FileState after = FileState::Of(destination);
  EXPECT_EQ(after.contents, ReadFile(source));
  EXPECT_EQ(after.mode, before.mode);
}

TEST_F(CopyTest, ADestinationLinkedToTheSourceIsRefusedAndTheSourceKeepsItsAttributes) {
  const std::string source = MakeSource("src", 1000, 0444);
  ASSERT_EQ(link(source.c_str(), (dir_ / "hard").c_str()), 0);
  ASSERT_EQ(symlink(source.c_str(), (dir_ / "soft").c_str()), 0);
  const FileState before = FileState::Of(source);
  for (const std::string name : {"hard", "soft"}) {
    EXPECT_EQ(Copy(source, dir_ / name), kResultDestinationOpenFailed) << name;
    EXPECT_EQ(ctx_.LastSystemRc, 32) << name;
    EXPECT_EQ(FileState::Of(source), before) << name;
  }
}

// Under a low limit on open descriptors the replace of an existing
// destination fails at one of its opens or duplicates: wherever that is,
// the destination is left as it was (it is emptied only after everything
// that can fail first), or the copy succeeds whole.
TEST_F(CopyTest, ADescriptorLimitNeverLeavesAReplacedDestinationEmptied) {
  const std::string source = MakeSource("src", 1 << 20);
  const std::string destination = dir_ / "olddest";
  WriteFile(destination, "the old destination");
  const FileState before = FileState::Of(destination);
  bool refused = false, copied = false;
  for (int limit = 6; limit <= 40 && !copied; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    // bash's ulimit sets both limits, so the program cannot raise its own.
    const testing::ProcessResult run = testing::RunProcess(
        {"/bin/bash", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"",
         KELVARIX_BINARY, source, destination, "/V"});
    if (run.exitStatus == kResultCopied) {
      copied = true;
      EXPECT_EQ(ReadFile(destination), ReadFile(source));
    } else {
      // The lowest limits leave the program no descriptor to start with.
      if (run.exitStatus != 255) {
        refused = true;
        EXPECT_GE(run.exitStatus, 1) << run.output;
        EXPECT_LE(run.exitStatus, kResultDestinationProbeFailed) << run.output;
      }
      EXPECT_EQ(FileState::Of(destination), before) << run.output << run.errors;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(copied);
}

// Under a limit on the size of files (ulimit -f) the write past it fails
// like any other: the copy ends in 16 with the write's code and is deleted,
// rather than being killed by SIGXFSZ with a partial file left.
TEST_F(CopyTest, AFileSizeLimitFailsTheWriteAndTheCopyIsDeleted) {
  const std::string source = MakeSource("src", 1 << 20);
  const std::string destination = dir_ / "dst";
  const testing::ProcessResult run =
      testing::RunProcess({"/bin/bash", "-c", "ulimit -f 256 && exec \"$0\" \"$@\"",
                           KELVARIX_BINARY, source, destination});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, kResultWriteFailed) << run.output;
  EXPECT_NE(run.output.find("KorWrite rc = 31."), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(CopyTest, ACreateRefusedOnAReadOnlyMountGives2With19) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TmpfsMount mount("size=64k");
  ASSERT_TRUE(mount.mounted());
  ASSERT_TRUE(mount.MakeReadOnly());
  const std::string source = MakeSource("src", 100);
  EXPECT_EQ(Copy(source, mount / "dst"), kResultDestinationOpenFailed);
  EXPECT_EQ(ctx_.LastSystemRc, 19);
  EXPECT_FALSE(fs::exists(mount / "dst"));
}

TEST_F(CopyTest, AFullDiskGives16WithCode0AndTheCopyIsDeleted) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TmpfsMount mount("size=64k");
  ASSERT_TRUE(mount.mounted());
  const std::string source = MakeSource("src", 1 << 20);
  const std::string destination = mount / "dst";
  EXPECT_EQ(Copy(source, destination), kResultWriteFailed);
  EXPECT_EQ(ctx_.LastSystemRc, 0);
  EXPECT_FALSE(fs::exists(destination));
  const std::string report = Report(source, destination, kResultWriteFailed);
  EXPECT_NE(report.find("insufficient space"), std::string::npos);
  EXPECT_NE(report.find("                   KorWrite rc = 0.\n"), std::string::npos);
}

// Writes land on 64 KiB boundaries and an unaligned tail is kept for the
// next write: wherever the disk fills, a copy still ends with 16 and is
// deleted, never with bytes missing.
struct FullDiskCase {
  const char* name;
  const char* mountOptions;
  std::size_t sourceSize;
  std::int32_t lastSystemRc;
};

TEST_F(CopyTest, ADiskThatFillsAnywhereGives16AndTheCopyIsDeleted) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const FullDiskCase cases[] = {
      // Full at 100 KiB, inside the second 64 KiB block: a write stores part.
      {"FullInsideABlock", "size=100k", 1 << 20, 0},
      // Every whole block fits; the last 1,000 bytes, kept until the
      // zero-length write that ends the copy, do not.
      {"FullAtTheKeptTail", "size=128k", 128 * 1024 + 1000, 112},
  };
  for (const FullDiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TmpfsMount mount(c.mountOptions);
    ASSERT_TRUE(mount.mounted());
    const std::string source = MakeSource(std::string("src-") + c.name, c.sourceSize);
    const std::string destination = mount / "dst";
    EXPECT_EQ(Copy(source, destination), kResultWriteFailed);
    EXPECT_EQ(ctx_.LastSystemRc, c.lastSystemRc);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(services_.HeldHandles() + services_.HeldBlocks(), 0u);
  }
}

// A sparse source: its holes stay holes in the copy, its data is copied, and
// the copy has the source's size; verification reads the holes as zeros.
TEST_F(CopyTest, HolesOfASparseSourceStayHolesInTheCopy) {
  const std::string head = testing::PatternBytes(100000, 3), tail = testing::PatternBytes(70000, 4);
  struct Layout {
    const char* name;
    bool withTail;  // data at the end too, or a hole up to the end
    off_t size;
  };
  // 256 whole chunks: the last one read lies in the hole, so the copy ends
  // in a hole and only the layer can give it its size.
  const Layout layouts[] = {{"DataAtBothEnds", true, off_t{16} << 20},
                            {"EndsInAHole", false, off_t{256} * kCopyChunkSize}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const off_t size = layout.size;
    const std::string source = dir_ / (std::string("sparse-") + layout.name);
    {
      const int fd = open(source.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
      if (layout.withTail) {
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
                  static_cast<ssize_t>(tail.size()));
      }
      ASSERT_EQ(ftruncate(fd, size), 0);
      close(fd);
    }
    struct stat sourceStat {};
    ASSERT_EQ(stat(source.c_str(), &sourceStat), 0);
    if (sourceStat.st_blocks * 512 >= size / 2) GTEST_SKIP() << "this file system keeps no holes";

    for (const std::uint16_t options : {std::uint16_t{0}, OPT_VERIFY}) {
      SCOPED_TRACE(options);
      const std::string destination =
          dir_ / (std::string("copy-") + layout.name + std::to_string(options));
      ASSERT_EQ(Copy(source, destination, options), kResultCopied);
      struct stat copyStat {};
      ASSERT_EQ(stat(destination.c_str(), &copyStat), 0);
      EXPECT_EQ(copyStat.st_size, size);
      EXPECT_LE(copyStat.st_blocks, sourceStat.st_blocks + 256) << "holes written as zeros";
      EXPECT_TRUE(ReadFile(destination) == ReadFile(source));
    }
  }
}

// A write stores the bytes it is given: a buffer that a read filled from a
// hole and the caller then filled with its own bytes is written as those
// bytes, not as the hole it was read from.
TEST_F(CopyTest, AWriteStoresTheBytesItIsGivenWhateverTheBufferLastHeld) {
  const std::string source = dir_ / "sparse";
  {
    const int fd = open(source.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{4} << 20), 0);
    close(fd);
  }
  FileHandle in = 0, out = 0;
  ActionTaken action = ActionTaken::kNone;
  std::uint32_t got = 0, stored = 0;
  ASSERT_EQ(host_->KorOpen(source, &in, &action, 0, 0, OpenAction::kOpenIfExists,
                           OpenMode::Reading(Sharing::kDenyNone), nullptr),
            kNoError);
  ASSERT_EQ(host_->KorOpen(dir_ / "dst", &out, &action, 0, 0, OpenAction::kCreateIfNew,
                           OpenMode::Writing(Sharing::kDenyReadWrite), nullptr),
            kNoError);
  std::string buffer(kCopyChunkSize, '\0');
  ASSERT_EQ(host_->KorRead(in, buffer.data(), kCopyChunkSize, &got), kNoError);
  ASSERT_EQ(got, kCopyChunkSize);
  buffer.assign(kCopyChunkSize, 'A');
  EXPECT_EQ(host_->KorWrite(out, buffer.data(), kCopyChunkSize, &stored), kNoError);
  EXPECT_EQ(stored, kCopyChunkSize);
  EXPECT_EQ(host_->KorClose(out), kNoError);
  EXPECT_EQ(host_->KorClose(in), kNoError);
  EXPECT_EQ(ReadFile(dir_ / "dst"), buffer);
}

// Another program writes into a hole of the source while it is copied,
// ahead of the copy: the copy has those bytes, as a plain reader would.
TEST_F(CopyTest, DataWrittenIntoAHoleOfTheSourceWhileItIsCopiedIsCopied) {
  const std::string source = dir_ / "sparse";
  const off_t size = off_t{1} << 30, at = off_t{3} << 28;
  const std::string head = testing::PatternBytes(1 << 20, 9);
  const std::string written = "written while the copy was running";
  // After the first step (kernel) or chunk, before the next: the copy is
  // still in the data before the hole, which it passes in one step once it
  // gets there.
  for (const auto& [method, moment] :
       {std::pair{CopyMethod::kKernel, Moment{Service::kCopyRange, 2}},
        std::pair{CopyMethod::kChunks, Moment{Service::kRead, 2}}}) {
    SCOPED_TRACE(NameOf(method));
    const int fd = open(source.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(ftruncate(fd, size), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    if (st.st_blocks * 512 >= size / 2) GTEST_SKIP() << "this file system keeps no holes";
    FaultServices services(*host_);
    UseMethod(services, method);
    services.BeforeCall(moment.service, moment.call, [&] {
      EXPECT_EQ(pwrite(fd, written.data(), written.size(), at),
                static_cast<ssize_t>(written.size()));
    });
    Context ctx(services, console_);
    EXPECT_EQ(CopyInUseFile(ctx, source, dir_ / "copy", 0), kResultCopied);
    close(fd);
    const int copy = open((dir_ / "copy").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(copy, 0);
    std::string back(written.size(), '\0');
    EXPECT_EQ(pread(copy, back.data(), back.size(), at), static_cast<ssize_t>(back.size()));
    close(copy);
    EXPECT_EQ(back, written);
    fs::remove(dir_ / "copy");
  }
}

// The verification of a sparse file, data at both ends and in the middle:
// where both files have a hole it passes the hole in one step, where only
// one has data it compares that data with zeros, and it finds a difference
// wherever it lies, also in data beyond a hole. The middle is zeros written
// as data: the kernel's copy copies it as data, the chunks leave it a hole
// in the copy. Just before the verification, a case changes the copy or the
// source. The reads follow the data: a few pieces, not one per mebibyte of
// the 4 GiB.
TEST_F(CopyTest, VerificationPassesCommonHolesAndComparesDataWithTheOtherFilesHole) {
  constexpr off_t kMiB = off_t{1} << 20, kSize = off_t{4} << 30;
  constexpr off_t kMiddle = kSize / 2, kInACommonHole = kSize / 4 * 3;
  const std::string source = dir_ / "sparse", copy = dir_ / "copy";
  const std::string head = testing::PatternBytes(kMiB, 5), tail = testing::PatternBytes(kMiB, 6);
  const std::string zeros(kMiB, '\0');
  {
    const int fd = open(source.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, head.data(), kMiB, 0), kMiB);
    ASSERT_EQ(pwrite(fd, zeros.data(), kMiB, kMiddle), kMiB);
    ASSERT_EQ(pwrite(fd, tail.data(), kMiB, kSize - kMiB), kMiB);
    close(fd);
  }
  if (Allocated(source) > 4 * kMiB) GTEST_SKIP() << "this file system keeps no holes";
  const auto put = [](const std::string& path, off_t at, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    close(fd);
  };
  struct Case {
    const char* name;
    CopyMethod method;
    std::function<void()> change;  // just before the verification
    std::int32_t result;
  };
  const Case cases[] = {
      {"AlikeHolesAndData", CopyMethod::kKernel, [] {}, kResultCopied},
      {"TheSourcesZerosOppositeTheCopysHole", CopyMethod::kChunks, [] {}, kResultCopied},
      {"TheCopysZerosOppositeACommonHole", CopyMethod::kKernel,
       [&] { put(copy, kInACommonHole, std::string(kMiB, '\0')); }, kResultCopied},
      {"AByteOppositeTheSourcesHole", CopyMethod::kKernel, [&] { put(copy, kInACommonHole, "x"); },
       kResultVerifyFailed},
      {"AByteOfTheSourceOppositeTheCopysHole", CopyMethod::kChunks,
       [&] { put(source, kMiddle + 5, "x"); }, kResultVerifyFailed},
      {"AByteOfTheLastDataBeyondAHole", CopyMethod::kChunks, [&] { put(copy, kSize - 10, "x"); },
       kResultVerifyFailed},
  };
  const auto dataAt = [](const std::string& path, off_t at) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool data = lseek(fd, at, SEEK_DATA) == at;
    close(fd);
    return data;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(source, kMiddle, zeros);  // as it was before a case changed it
    FaultServices services(*host_);
    UseMethod(services, c.method);
    std::uint32_t readsBefore = 0;
    // The verification's one seek, of the source to its start.
    services.BeforeCall(Service::kSetFilePtr, 1, [&] {
      EXPECT_EQ(dataAt(copy, kMiddle), c.method == CopyMethod::kKernel) << "the copy's middle";
      c.change();
      readsBefore = services.Calls(Service::kRead);
    });
    Context ctx(services, console_);
    EXPECT_EQ(CopyInUseFile(ctx, source, copy, OPT_VERIFY), c.result);
    // The pieces of each file that a mebibyte of data in either takes (at
    // most four such mebibytes), and the end.
    const auto piecesOfAMebibyte = static_cast<std::uint32_t>(kMiB / kVerifyPiece);
    const std::uint32_t reads = services.Calls(Service::kRead) - readsBefore;
    EXPECT_LE(reads, 2u * (4 * piecesOfAMebibyte + 1)) << "the verification read the holes";
    if (c.result == kResultCopied) {
      EXPECT_LE(Allocated(copy), Allocated(source) + 2 * kMiB) << "holes written";
    }
    fs::remove(copy);
  }
}

TEST_F(CopyTest, ASourceThatChangesBetweenReadsFailsVerificationAndKeepsTheCopyUnstamped) {
  const std::string source = "/proc/sys/kernel/random/uuid";
  const std::string destination = dir_ / "dst";
  ctx_.LastSystemRc = 1234;
  EXPECT_EQ(Copy(source, destination, OPT_VERIFY), kResultVerifyFailed);
  EXPECT_EQ(ctx_.LastSystemRc, 1234);            // a verification failure stores nothing
  EXPECT_EQ(ReadFile(destination).size(), 37u);  // one uuid and a line feed: the copy remains
  EXPECT_EQ(DosAttrib(destination), "");         // and is not stamped
  EXPECT_EQ(FileState::Of(destination).mode & 077, 0u) << "readable by others";
  EXPECT_EQ(Report(source, destination, kResultVerifyFailed),
            "\a\nKELVARIX error 21: VERIFY_COPY failed for \"" + destination + "\".\n");
}

}  // namespace
}  // namespace kelvarix
