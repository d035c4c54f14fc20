// Sharing modes between opens of the layer, in one process and across
// processes, and against the opens and locks of other programs.
#include "platform/linux/sharing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/linux_services.h"
#include "tests/sharing_fixture.h"
#include "tests/sharing_modes.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::InteractiveProcess;
using testing::kCompatibility;
using testing::kModes;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The parameter is a row of kCompatibility, which is also the index in kModes of the mode that the
// other process holds.
class CompatibilityTest : public SharingTest, public ::testing::WithParamInterface<std::size_t> {};

// The holder keeps one mode open while this process asks for the six modes in turn. TryOpen closes
// a granted open at once, so no column can deny the next. For row 1, "..XXXX", the two reading
// modes that let others read open, and the other four get 32.
TEST_P(CompatibilityTest, ANewOpenInThisProcessMeetsAnOpenHeldByAnother) {
  const std::size_t existing = GetParam();
  Holder holder(file_, kModes[existing].value);
  // Without this wait the first opens could come before the holder's and be granted whatever the
  // table says.
  ASSERT_TRUE(holder.Holds());
  for (std::size_t fresh = 0; fresh < std::size(kModes); ++fresh) {
    const bool refused = kCompatibility[existing][fresh] == 'X';
    EXPECT_EQ(TryOpen(kModes[fresh].value), refused ? kErrorSharingViolation : kNoError)
        << kModes[existing].name << " held, " << kModes[fresh].name << " asked";
  }
  holder.Release();
  // Once the holder has let go, every mode opens.
  for (const Mode& mode : kModes) EXPECT_EQ(TryOpen(mode.value), kNoError) << mode.name;
  // The writing modes were granted too, but kOpenIfExists opens a file without replacing what it
  // holds.
  EXPECT_EQ(ReadFile(file_), "original contents");
}

// The range's end is exclusive, so 0 to 5 run, one for each entry of kModes. A seventh mode needs
// a new row and column in the table and a 7 here.
INSTANTIATE_TEST_SUITE_P(Table, CompatibilityTest, ::testing::Range<std::size_t>(0, 6),
                         [](const auto& i) { return std::string(kModes[i.param].name) + "Held"; });

TEST_F(SharingTest, TwoHandlesOfOneProcessConflictLikeTwoProcesses) {
  // Pairs of indexes into kModes, the held mode first. The table refuses the first four and grants
  // the last two: {3, 1} is column 1 of ".XX.XX", an X, while {3, 3} is a dot.
  const std::size_t rows[][2] = {{2, 0}, {3, 1}, {1, 3}, {0, 5}, {0, 1}, {3, 3}};
  for (const auto& [existing, fresh] : rows) {
    FileHandle held{};
    // The handle stays open in services_, the instance that TryOpen uses too, so the conflict must
    // be found between two handles of one layer.
    ASSERT_EQ(Open(kModes[existing].value, &held), kNoError);
    const bool refused = kCompatibility[existing][fresh] == 'X';
    EXPECT_EQ(TryOpen(kModes[fresh].value), refused ? kErrorSharingViolation : kNoError)
        << kModes[existing].name << " held, " << kModes[fresh].name << " asked";
    // Closed before the next row, whose result would otherwise depend on this handle as well.
    EXPECT_EQ(services_.KorClose(held), kNoError);
  }
}

// Another instance's sharing check takes a kernel lease for a moment; an
// open that nothing denies must wait that moment out, never be refused.
TEST_F(SharingTest, OpensThatNothingDeniesAreNeverRefusedByAnotherInstancesCheck) {
  constexpr const char* kRounds = "20000";
  // Reading with deny-write and reading with deny-none agree with themselves and with each other
  // in the table, so a refusal counted in either loop can only come from the check itself.
  InteractiveProcess denyWrite({KELVARIX_HOLD_BINARY, "--loop", kRounds,
                                Hex(OpenMode::Reading(Sharing::kDenyWrite)), file_});
  InteractiveProcess denyNone(
      {KELVARIX_HOLD_BINARY, "--loop", kRounds, Hex(OpenMode::Reading(Sharing::kDenyNone)), file_});
  ASSERT_TRUE(denyWrite.WaitForOutput("ready\n", 20));
  ASSERT_TRUE(denyNone.WaitForOutput("ready\n", 20));
  // Both are started only after both have reported ready, so that their rounds overlap rather than
  // run one after the other.
  denyWrite.Type("go\n");
  denyNone.Type("go\n");
  EXPECT_EQ(denyWrite.Finish().output, "ready\nrefused=0\n");
  EXPECT_EQ(denyNone.Finish().output, "ready\nrefused=0\n");
}

TEST_F(SharingTest, ARefusedReplaceLeavesTheFileAsItWas) {
  Holder holder(file_, OpenMode::Reading(Sharing::kDenyNone));
  ASSERT_TRUE(holder.Holds());
  // Replacing would empty the file, so the sharing check has to refuse before anything is
  // truncated. Row 0 has an X in column 5, the mode asked for here.
  EXPECT_EQ(TryOpen(OpenMode::Writing(Sharing::kDenyReadWrite), OpenAction::kCreateOrReplace),
            kErrorSharingViolation);
  EXPECT_EQ(ReadFile(file_), "original contents");
}

TEST_F(SharingTest, AHandleOfAKilledProcessBlocksNothing) {
  Holder holder(file_, OpenMode::Writing(Sharing::kDenyReadWrite));
  ASSERT_TRUE(holder.Holds());
  // Shows that the hold was effective before the kill; otherwise the last open would prove
  // nothing.
  EXPECT_EQ(TryOpen(OpenMode::Reading(Sharing::kDenyNone)), kErrorSharingViolation);
  holder.Kill();
  holder.Release();
  // Column 2 of the table, this mode, is an X in every row, so a record left by the dead process
  // in whatever mode would refuse the open.
  EXPECT_EQ(TryOpen(OpenMode::Reading(Sharing::kDenyReadWrite)), kNoError);
}

// The check and the record are one step: processes racing for opens that
// deny each other never hold the file at the same time.
TEST_F(SharingTest, RacingOpensThatDenyEachOtherNeverOverlap) {
  constexpr int kProcesses = 8, kRounds = 150;
  const std::string token = dir_ / "token";
  int wins[2];
  // The children report their wins through this pipe, since counters changed after fork stay in
  // the child's own memory.
  ASSERT_EQ(pipe(wins), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    if (child == 0) {
      // Each child makes its own layer, so the processes meet only through what the layers share
      // between processes.
      LinuxServices layer;
      int won = 0, overlaps = 0;
      for (int round = 0; round < kRounds; ++round) {
        FileHandle handle{};
        ActionTaken actionTaken = ActionTaken::kNone;
        if (layer.KorOpen(file_, &handle, &actionTaken, 0, 0, OpenAction::kOpenIfExists,
                          OpenMode::Reading(Sharing::kDenyReadWrite), nullptr) != kNoError) {
          usleep(300);  // refused: let the holder finish
          continue;
        }
        // Whoever holds the file alone can create the token.
        const int fd = open(token.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        // O_EXCL makes creation fail when the token exists, which means that another process is
        // between its own open and close.
        if (fd < 0) {
          ++overlaps;
        } else {
          ++won;
          // Holding on for a moment widens the window in which a second holder would be noticed.
          usleep(100);
          // The token must go before KorClose: once the file is free, the next holder could find a
          // leftover token and count an overlap that never was.
          unlink(token.c_str());
          close(fd);
        }
        layer.KorClose(handle);
      }
      // Eight ints fit easily in the pipe, so no child blocks here although the parent reads only
      // after waiting for them. _exit skips the destructors, which would otherwise run in the
      // child on the fixture's copied objects.
      if (write(wins[1], &won, sizeof won) != sizeof won) _exit(3);
      _exit(overlaps == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  // The parent's own write end must be closed, or the read loop below would never see the end of
  // the pipe.
  close(wins[1]);
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "two holders at once";
  }
  int total = 0, won = 0;
  while (read(wins[0], &won, sizeof won) == sizeof won) total += won;
  close(wins[0]);
  // Opens were granted, so the race was run. How many depends on the
  // machine's load: a busy one lets a holder keep the file for many rounds.
  EXPECT_GT(total, 0);
}

// Other programs declare no sharing: they count as deny-none with the
// access they have.
struct ForeignCase {
  const char* name;
  std::string script;  // FILE stands for the file's path
  OpenMode mode;
  KorRc expected;
};
// GoogleTest finds this by the argument's namespace and prints the case's name instead of the
// struct's bytes.
void PrintTo(const ForeignCase& c, std::ostream* os) {
  *os << c.name;
}

class ForeignUseTest : public SharingTest, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignUseTest, CountsAsAnOpenWithoutSharing) {
  std::string script = GetParam().script;
  // Each search starts from the beginning again, so the path must not contain FILE itself. The
  // quotes keep the shell from splitting it.
  for (std::size_t at; (at = script.find("FILE")) != std::string::npos;) {
    script.replace(at, 4, "'" + file_ + "'");
  }
  ForeignProgram program(script);
  // The script prints ready after its last command, so the descriptor is open, and a lock taken,
  // before the open is tried.
  ASSERT_TRUE(program.Ready());
  EXPECT_EQ(TryOpen(GetParam().mode), GetParam().expected);
  EXPECT_EQ(ReadFile(file_), "original contents");
}

// A writer behaves as row 3 of the table and a plain reader as row 0. An exclusive flock denies
// even a deny-none reader; a shared one lets readers in but refuses writers, as row 1 does. The
// scripts open with >> because > would empty the file.
INSTANTIATE_TEST_SUITE_P(
    Programs, ForeignUseTest,
    ::testing::Values(ForeignCase{"WriterAllowsReaders", "exec 3>>FILE",
                                  OpenMode::Reading(Sharing::kDenyNone), KorRc{0}},
                      ForeignCase{"WriterRefusesDenyWrite", "exec 3>>FILE",
                                  OpenMode::Reading(Sharing::kDenyWrite), KorRc{32}},
                      ForeignCase{"ReaderAllowsDenyWrite", "exec 3<FILE",
                                  OpenMode::Reading(Sharing::kDenyWrite), KorRc{0}},
                      ForeignCase{"ReaderRefusesDenyReadWrite", "exec 3<FILE",
                                  OpenMode::Reading(Sharing::kDenyReadWrite), KorRc{32}},
                      ForeignCase{"ExclusiveFlockRefusesReaders", "exec 3<FILE; flock -x 3",
                                  OpenMode::Reading(Sharing::kDenyNone), KorRc{32}},
                      ForeignCase{"SharedFlockAllowsReaders", "exec 3<FILE; flock -s 3",
                                  OpenMode::Reading(Sharing::kDenyNone), KorRc{0}},
                      ForeignCase{"SharedFlockRefusesWriters", "exec 3<FILE; flock -s 3",
                                  OpenMode::Writing(Sharing::kDenyNone), KorRc{32}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(SharingTest, WholeFilePosixLocksDenyLikeFlocks) {
  {
    // The reader lives only in this block: a write lock cannot be granted while another process
    // holds a read lock on the same file.
    Holder reader({KELVARIX_HOLD_BINARY, "--lock", "r", file_});
    ASSERT_TRUE(reader.Holds());
    EXPECT_EQ(TryOpen(OpenMode::Reading(Sharing::kDenyNone)), kNoError);
    EXPECT_EQ(TryOpen(OpenMode::Writing(Sharing::kDenyNone)), kErrorSharingViolation);
  }
  Holder writer({KELVARIX_HOLD_BINARY, "--lock", "w", file_});
  ASSERT_TRUE(writer.Holds());
  EXPECT_EQ(TryOpen(OpenMode::Reading(Sharing::kDenyNone)), kErrorSharingViolation);
}

TEST_F(SharingTest, ARunningProgramReadsItsExecutable) {
  const std::string program = dir_ / "prog";
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  InteractiveProcess running({program, "60"});
  // TryOpen opens file_, so from here on it asks for the running program.
  file_ = program;
  // Its mapping shows once the program has started.
  for (int i = 0; i < 200 && TryOpen(OpenMode::Reading(Sharing::kDenyReadWrite)) == kNoError; ++i) {
    // Up to 200 tries 10 ms apart give the program about two seconds to start, well within the 60
    // it sleeps.
    usleep(10000);
  }
  // A running program counts as a reader that denies nothing: deny-read-write conflicts with it,
  // deny-write does not.
  EXPECT_EQ(TryOpen(OpenMode::Reading(Sharing::kDenyReadWrite)), kErrorSharingViolation);
  EXPECT_EQ(TryOpen(OpenMode::Reading(Sharing::kDenyWrite)), kNoError);
  running.Kill();
}

// Where no lease answers (a file of another owner, for an ordinary user) the
// layer reads /proc: the user's own processes are visible there, with their
// descriptors and their mappings.
TEST_F(SharingTest, WithoutALeaseProcessesAreScanned) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  const std::string program = dir_ / "prog";
  fs::copy_file("/bin/sleep", program);
  // The child gives up root, so the other user needs leave to run the program, to pass through the
  // directory and to write the file.
  chmod(program.c_str(), 0755);
  chmod(dir_.path().c_str(), 0755);
  chmod(file_.c_str(), 0666);
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first, since after setuid the process may no longer change it. The files stay
    // root's, so the kernel grants this user no lease on them.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
    InteractiveProcess writer({"/bin/sh", "-c", "exec 3>>'" + file_ + "'; echo ready; read x"});
    // Here ready is printed before exec, so it shows only that the shell runs, not that the
    // program is mapped yet.
    InteractiveProcess running({"/bin/sh", "-c", "echo ready; exec '" + program + "' 60"});
    if (!writer.WaitForOutput("ready\n", 20) || !running.WaitForOutput("ready\n", 20)) _exit(11);
    LinuxServices layer;
    auto open = [&](const std::string& path, OpenMode mode) {
      FileHandle handle{};
      ActionTaken actionTaken = ActionTaken::kNone;
      const KorRc rc = layer.KorOpen(path, &handle, &actionTaken, 0, 0, OpenAction::kOpenIfExists,
                                     mode, nullptr);
      if (rc == kNoError) layer.KorClose(handle);
      return rc;
    };
    int failures = 0;
    // Each failed check adds one, so the exit status is their number, 0 to 4, and cannot be
    // mistaken for 10 or 11.
    failures += open(file_, OpenMode::Reading(Sharing::kDenyWrite)) != kErrorSharingViolation;
    failures += open(file_, OpenMode::Reading(Sharing::kDenyNone)) != kNoError;
    // The program's mapping shows once exec has replaced the shell.
    KorRc executing = kNoError;
    for (int i = 0; i < 200 && executing == kNoError; ++i) {
      executing = open(program, OpenMode::Reading(Sharing::kDenyReadWrite));
      if (executing == kNoError) usleep(10000);
    }
    // Also counts as failed when the mapping never showed within the 200 tries.
    failures += executing != kErrorSharingViolation;
    failures += open(program, OpenMode::Reading(Sharing::kDenyWrite)) != kNoError;
    // Both are ended by hand because _exit runs no destructors.
    running.Kill();
    writer.Finish();
    _exit(failures);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (10, 11: the child could not start)";
}

}  // namespace
}  // namespace kelvarix
