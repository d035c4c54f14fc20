// The copy job on Linux alone: drive paths, where /proc is not mounted, a
// destination that another instance or program meets while it is copied, the
// copy's permission bits until and with its stamp, another owner's writable
// file, a destination linked to the source, a source that changed before
// it was verified. Owners: copy_owners_linux_test.cc;
// limits and full disks: copy_limits_linux_test.cc; sparse files:
// copy_holes_linux_test.cc.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/option_flags.h"
#include "core/result_codes.h"
#include "tests/copy_fixture.h"

namespace kelvarix {
namespace {

using testing::ReadFile;
using testing::WriteFile;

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

// The source changed since it was copied, at the moment the verification
// rewinds it to read it again: other bytes of the same length, or a byte
// more. Bytes were compared, and the description says how the copy
// differs: in its bytes, or in its length. No system code is stored.
TEST_F(CopyTest, AVerificationThatComparedSaysHowTheCopyDiffers) {
  struct Case {
    const char* name;
    std::string changed;  // what the source holds from that moment on
    const char* description;
  };
  const std::string copied = testing::PatternBytes(100000, 7);
  const Case cases[] = {
      {"other bytes", testing::PatternBytes(100000, 8), "the copy differs from its source"},
      {"one byte more", copied + "x", "the copy differs in length from its source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = MakeSource(std::string("src-") + c.name, copied.size());
    const std::string destination = dir_ / (std::string("dst-") + c.name);
    ASSERT_EQ(ReadFile(source), copied);
    FaultServices services(*host_);
    services.BeforeCall(Service::kSetFilePtr, 1, [&] { WriteFile(source, c.changed); });
    Context ctx(services, console_);
    EXPECT_EQ(CopyInUseFile(ctx, source, destination, OPT_VERIFY), kResultVerifyFailed);
    EXPECT_EQ(ReadFile(destination), copied);
    EXPECT_EQ(ctx.LastSystemRc, 0);
    EXPECT_EQ(ctx.FailureDescription, c.description);
  }
}

}  // namespace
}  // namespace kelvarix
