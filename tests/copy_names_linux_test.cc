// The copy job while an ordinary user changes the names around it: root runs
// the copy in directories that user owns, and whatever the user renames or
// links meanwhile, the copy clears, writes, verifies, stamps and deletes
// only the file it looked up and created (or emptied). Each swap is made by
// the user nobody at an exact moment, a hook between two calls.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/option_flags.h"
#include "core/result_codes.h"
#include "tests/copy_fixture.h"
#include "tests/untouched_linux.h"

namespace kelvarix {
namespace {

using testing::DosAttrib;
using testing::ReadFile;
using testing::RunInChildAsNobody;
using testing::Untouched;
using testing::WriteFile;

class CopyNamesTest : public CopyTest {
 protected:
  void SetUp() override {
    if (!testing::IsRoot()) GTEST_SKIP() << "needs root to copy and the user nobody to swap";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    home_ = dir_ / "home";
    MakeNobodys(home_);
  }
  static void MakeNobodys(const std::string& directory) {
    fs::create_directory(directory);
    ASSERT_EQ(chown(directory.c_str(), testing::kNobody, testing::kNoGroup), 0);
  }
  // Root's own file, private, with times of its own.
  std::string MakePrivate(const std::string& name) {
    const std::string path = dir_ / name;
    WriteFile(path, "root's secret");
    chmod(path.c_str(), 0600);
    testing::SetTimesOf(path, {{1400000000, 0}, {1400000000, 0}});
    return path;
  }
  // As nobody: `name` in home is moved to `movedTo` and a link to `target`
  // put in its place.
  bool SwapForLink(const std::string& name, const std::string& movedTo, const std::string& target) {
    const std::string at = home_ + "/" + name;
    return RunInChildAsNobody([&] {
      if (rename(at.c_str(), (home_ + "/" + movedTo).c_str()) != 0) throw errno;
      if (symlink(target.c_str(), at.c_str()) != 0) throw errno;
    });
  }

  std::string home_;
};

// The destination's directory is moved away and a link to root's directory
// put in its place after the copy created its file; then the copy fails (the
// user's disk is full) or is interrupted. Its cleanup deletes its own file,
// in the directory it was created in, and nothing that the path names now.
TEST_F(CopyNamesTest, TheCleanupDeletesTheCopysOwnFileAndNothingThePathNamesLater) {
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "disk full");
    testing::TmpfsMount disk("size=256k,uid=65534,gid=65534,mode=0755");
    ASSERT_TRUE(disk.mounted());
    const std::string sub = disk / "sub";
    ASSERT_TRUE(RunInChildAsNobody([&] { fs::create_directory(sub); }));
    const std::string victims = dir_ / (interrupted ? "victims-i" : "victims-f");
    fs::create_directory(victims);
    WriteFile(victims + "/dst", "root's file of that name");
    const Untouched victim(victims + "/dst");
    const std::string source = MakeSource(interrupted ? "src-i" : "src-f", 1 << 20);

    testing::TestInterrupts interrupts;
    FaultServices services(*host_);
    Context ctx(services, console_, interrupts);
    bool swapped = false;
    services.BeforeCall(Service::kWrite, 2, [&] {
      swapped = RunInChildAsNobody([&] {
        if (rename(sub.c_str(), (disk / "moved").c_str()) != 0) throw errno;
        if (symlink(victims.c_str(), sub.c_str()) != 0) throw errno;
      });
      interrupts.noted = interrupted;
    });
    const std::int32_t result = CopyInUseFile(ctx, source, sub + "/dst", 0);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(result, interrupted ? kResultInterrupted : kResultWriteFailed);
    victim.Check();
    EXPECT_FALSE(fs::exists(disk / "moved/dst"));
  }
}

// While the copy is written, the user renames a file of her own over the
// copy's name in her directory: the copy's file has no name there now. The
// copy is interrupted; its cleanup unlinks the name only while it names the
// copy's own file, so her file stays under it.
TEST_F(CopyNamesTest, TheCleanupLeavesAFileRenamedOverTheCopysName) {
  const std::string source = MakeSource("src", 1 << 20);
  const std::string copy = home_ + "/dst";
  testing::TestInterrupts interrupts;
  FaultServices services(*host_);
  Context ctx(services, console_, interrupts);
  bool renamed = false;
  services.BeforeCall(Service::kWrite, 2, [&] {
    renamed = RunInChildAsNobody([&] {
      WriteFile(home_ + "/hers", "her own file");
      if (rename((home_ + "/hers").c_str(), copy.c_str()) != 0) throw errno;
    });
    interrupts.noted = true;
  });
  UseMethod(services, CopyMethod::kChunks);
  EXPECT_EQ(CopyInUseFile(ctx, source, copy, 0), kResultInterrupted);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(testing::ReadFile(copy), "her own file");
}

// After the copy was verified, or just before its stamp, the user replaces
// the destination's name with a link to root's private file: the stamp goes
// to the file the copy wrote, under its new name.
TEST_F(CopyNamesTest, TheStampGoesToTheFileTheCopyWroteWhateverItsNameNamesMeanwhile) {
  struct Moment {
    const char* name;
    std::uint16_t options;
    Service service;  // the swap comes just before its first call
  };
  for (const Moment moment : {Moment{"while verified", OPT_VERIFY, Service::kSetFilePtr},
                              Moment{"before the stamp", 0, Service::kFreeMem}}) {
    SCOPED_TRACE(moment.name);
    fs::remove_all(home_ + "/dst");
    fs::remove_all(home_ + "/moved");
    const Untouched secret(MakePrivate("secret"));
    const std::string source = MakeSource("src", 200000, 0644);
    FaultServices services(*host_);
    Context ctx(services, console_);
    bool swapped = false;
    services.BeforeCall(moment.service, 1,
                        [&] { swapped = SwapForLink("dst", "moved", dir_ / "secret"); });
    EXPECT_EQ(CopyInUseFile(ctx, source, home_ + "/dst", moment.options), kResultCopied);
    ASSERT_TRUE(swapped);
    secret.Check();
    const FileState copy = FileState::Of(home_ + "/moved");
    EXPECT_EQ(copy.contents, ReadFile(source));
    EXPECT_TRUE(copy.SameTimes(FileState::Of(source)));
    EXPECT_EQ(copy.mode, 0644u);
    EXPECT_EQ(copy.dosText, "0x26");
  }
}

// Between the destination's look-up and the clearing of its attributes, the
// user swaps it for a link to root's private file, root's private directory
// or the source itself. None of them changes: the copy clears and writes
// the user's file that it looked up.
TEST_F(CopyNamesTest, TheClearingOfAttributesNeverFollowsALinkPutInTheDestinationsPlace) {
  const std::string source = MakeSource("src", 100000, 0644);
  const std::string privateDir = dir_ / "private";
  fs::create_directory(privateDir);
  chmod(privateDir.c_str(), 0700);
  for (const std::string& target : {MakePrivate("secret"), privateDir, source}) {
    SCOPED_TRACE(target);
    fs::remove_all(home_ + "/moved");
    const std::string destination = home_ + "/dst";
    ASSERT_TRUE(RunInChildAsNobody([&] {
      WriteFile(destination, "the user's file");
      chmod(destination.c_str(), 0666);
    }));
    const Untouched victim(target);
    FaultServices services(*host_);
    Context ctx(services, console_);
    bool swapped = false;
    // The first close is the probe's: the destination has been looked up.
    services.BeforeCall(Service::kClose, 1, [&] { swapped = SwapForLink("dst", "moved", target); });
    EXPECT_EQ(CopyInUseFile(ctx, source, destination, 0), kResultCopied);
    ASSERT_TRUE(swapped);
    victim.Check();
    EXPECT_EQ(ReadFile(home_ + "/moved"), ReadFile(source));
    fs::remove(destination);
  }
}

// Another program holds the destination: the replace is refused with 32,
// and the destination keeps its contents, mode, DOS attributes and times,
// although they were cleared for the open.
TEST_F(CopyTest, ARefusedReplaceLeavesTheDestinationAsItWas) {
  for (const bool flockShared : {true, false}) {
    SCOPED_TRACE(flockShared ? "a shared flock" : "a reader");
    const std::string source = MakeSource("src", 100000);
    const std::string destination = dir_ / "dst";
    WriteFile(destination, "held by another program");
    testing::SetDosAttrib(destination, "0x6");
    chmod(destination.c_str(), 0444);
    testing::SetTimesOf(destination, {{1300000000, 5}, {1300000000, 7}});
    const Untouched before(destination);

    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      close(release[1]);  // so that the parent's close ends the wait below
      close(ready[0]);
      const int fd = open(destination.c_str(), O_RDONLY | O_NOATIME);
      if (fd < 0 || (flockShared && flock(fd, LOCK_SH) != 0)) _exit(1);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      while (read(release[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    const std::int32_t result = Copy(source, destination);
    close(release[1]);
    close(ready[0]);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(result, kResultDestinationOpenFailed);
    EXPECT_EQ(ctx_.LastSystemRc, 32);
    before.Check();
    fs::remove(destination);
  }
}

}  // namespace
}  // namespace kelvarix
