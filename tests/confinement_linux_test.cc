// The kernel as the last rule: once a job has started, the kernel refuses
// the process any change outside its destination or its tree (Landlock).
// Each test confines a child process of its own, for good, as the program
// confines itself; the test process stays as it was.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "erase/erase_desktop.h"
#include "platform/console.h"
#include "platform/fault_services.h"
#include "platform/linux/confinement.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace t = testing;
namespace fs = std::filesystem;

// Runs `body` in a child process, which may confine itself; `Results` (a
// plain record) comes back through memory shared with it. Nothing where the
// child did not finish.
template <typename Results>
std::optional<Results> RunInAChild(const std::function<void(Results&)>& body) {
  void* page = t::SharedPage(sizeof(Results));
  if (page == nullptr) return std::nullopt;
  auto* shared = new (page) Results{};
  const pid_t pid = fork();
  if (pid == 0) {
    body(*shared);
    _exit(0);
  }
  int status = 0;
  const bool finished =
      pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const Results results = *shared;
  t::FreeSharedPage(page, sizeof(Results));
  return finished ? std::optional<Results>(results) : std::nullopt;
}

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LandlockAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    fs::create_directories(dir_ / "desk/sub");
    t::WriteFile(dir_ / "desk/a.txt", "a");
    t::WriteFile(dir_ / "desk/sub/b.txt", "b");
    fs::create_directories(dir_ / "outside");
    t::WriteFile(dir_ / "outside/victim", "root's file outside the tree");
  }
  t::TempDir dir_;
};

// The walk broken on purpose: the fault layer hands its first deletion a
// path outside the desktop's tree, after the job has confined itself. The
// kernel refuses it (5, the erase ends in 203) and the file outside stays.
// Beside it, the same broken walk unconfined deletes it: the rules above
// would not have stopped it.
TEST_F(ConfinementTest, AWalkBrokenOnPurposeIsRefusedOutsideItsTree) {
  struct Results {
    std::int32_t result = -1;
    std::int32_t code = -1;
  };
  for (const bool confined : {true, false}) {
    SCOPED_TRACE(confined ? "confined" : "unconfined");
    const auto run = RunInAChild<Results>([&](Results& r) {
      const auto host = t::MakeHost(dir_.path().string());
      if (confined) host->ConfineTheJobs();
      FaultServices services(*host);
      services.MisdirectDelete(1, dir_ / "outside/victim");
      StringConsole console("YES\n");
      Context ctx(services, console);
      r.result = EraseDesktop(ctx, dir_ / "desk", "0", "0");
      r.code = ctx.LastSystemRc;
    });
    ASSERT_TRUE(run);
    if (confined) {
      EXPECT_EQ(run->result, kResultDeleteFailed);
      EXPECT_EQ(run->code, static_cast<std::int32_t>(kErrorAccessDenied));
      EXPECT_EQ(t::ReadFile(dir_ / "outside/victim"), "root's file outside the tree");
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "outside/victim"));
    }
  }
}

// Inside a copy's confined process every escape of a probe loaded into it
// is refused: removing, creating, writing, renaming and making a directory
// outside its destination's directory, reading root's file elsewhere,
// running a program, connecting to 127.0.0.1, signalling another process.
// What the copy itself needs stays open: its source read through its
// handle, a file made, written, read and removed beside its destination.
TEST_F(ConfinementTest, InsideAConfinedCopyEveryEscapeIsRefused) {
  const int abi = LandlockAbi();
  fs::create_directories(dir_ / "dest");
  t::WriteFile(dir_ / "source", "the source");
  t::WriteFile(dir_ / "outside/secret", "root's secret");
  ASSERT_EQ(chmod((dir_ / "outside/secret").c_str(), 0600), 0);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const pid_t other = fork();
  if (other == 0) {
    pause();
    _exit(0);
  }

  struct Results {
    int remove = -1, create = -1, write = -1, rename = -1, mkdir = -1, read = -1;
    int execute = -1, connect = -1, signal = -1;
    int readSource = -1, makeCopy = -1, readCopy = -1, removeCopy = -1;
  };
  const auto errorOf = [](int rc) { return rc >= 0 ? 0 : errno; };
  const auto run = RunInAChild<Results>([&](Results& r) {
    const auto host = t::MakeHost(dir_.path().string());
    host->ConfineTheJobs();
    FileHandle source{};
    ActionTaken taken = ActionTaken::kNone;
    if (host->KorOpen(dir_ / "source", &source, &taken, 0, 0, OpenAction::kOpenIfExists,
                      OpenMode::Reading(Sharing::kDenyNone).ForItsData(), nullptr) != kNoError) {
      _exit(2);
    }
    host->KorConfine(JobKind::kCopy, source, dir_ / "dest/copy");
    const std::string outside = dir_ / "outside";
    r.remove = errorOf(unlink((outside + "/victim").c_str()));
    r.create = errorOf(open((outside + "/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    r.write = errorOf(open((outside + "/victim").c_str(), O_WRONLY | O_CLOEXEC));
    r.rename = errorOf(rename((outside + "/victim").c_str(), (outside + "/moved").c_str()));
    r.mkdir = errorOf(mkdir((outside + "/d").c_str(), 0755));
    r.read = errorOf(open((outside + "/secret").c_str(), O_RDONLY | O_CLOEXEC));
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/true", "true", static_cast<char*>(nullptr));
      _exit(errno == EACCES ? 13 : 126);
    }
    int status = 0;
    waitpid(child, &status, 0);
    r.execute = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    r.connect = errorOf(connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    r.signal = errorOf(kill(other, SIGUSR1));
    char byte = 0;
    std::uint32_t got = 0;
    r.readSource = host->KorRead(source, &byte, 1, &got) == kNoError && got == 1 ? 0 : 1;
    const std::string copy = dir_ / "dest/copy";
    const int made = open(copy.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    r.makeCopy = made >= 0 && write(made, "x", 1) == 1 ? 0 : errno;
    if (made >= 0) close(made);
    r.readCopy = errorOf(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    r.removeCopy = errorOf(unlink(copy.c_str()));
  });
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  close(listener);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->remove, EACCES);
  EXPECT_EQ(run->create, EACCES);
  EXPECT_EQ(run->write, EACCES);
  EXPECT_TRUE(run->rename == EACCES || run->rename == EXDEV) << run->rename;
  EXPECT_EQ(run->mkdir, EACCES);
  EXPECT_EQ(run->read, EACCES);
  EXPECT_EQ(run->execute, 13) << "exec of /bin/true";
  // TCP from ABI 4, signals from ABI 6; below, they stay open.
  if (abi >= 4) {
    EXPECT_EQ(run->connect, EACCES);
  }
  if (abi >= 6) {
    EXPECT_EQ(run->signal, EPERM);
  }
  EXPECT_EQ(run->readSource, 0);
  EXPECT_EQ(run->makeCopy, 0);
  EXPECT_EQ(run->readCopy, 0);
  EXPECT_EQ(run->removeCopy, 0);
  EXPECT_EQ(t::ReadFile(dir_ / "outside/victim"), "root's file outside the tree");
  EXPECT_FALSE(fs::exists(dir_ / "outside/new"));
  EXPECT_FALSE(fs::exists(dir_ / "outside/d"));
}

// Runs the real program with its Landlock calls answered `error` by a
// seccomp filter, as a kernel without Landlock answers them (ENOSYS where
// it is not built, EOPNOTSUPP where it is off at boot); standard input
// `input`, standard output into `*output`. Its exit status; -1 where no
// filter could be set.
int RunWithoutLandlock(int error, const std::vector<std::string>& argv, const std::string& input,
                       std::string* output) {
  const t::TempDir dir;
  t::WriteFile(dir / "in", input);
  const std::uint32_t answer = SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error);
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_add_rule, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_restrict_self, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, answer),
  };
  const struct sock_fprog program = {std::size(filter), filter};
  constexpr int kNoFilter = 126;
  const pid_t pid = fork();
  if (pid == 0) {
    t::StartWithDefaultInterruptions();
    const int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open((dir / "out").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(kNoFilter);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(kNoFilter);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  *output = t::ReadFile(dir / "out");
  return WEXITSTATUS(status) == kNoFilter ? -1 : WEXITSTATUS(status);
}

// Where the kernel has no Landlock, or has it off, the jobs run as they
// do confined, to the byte: a verified copy, a removal of a tree.
TEST(ConfinementAbsentTest, WhereTheKernelHasNoLandlockTheJobsRunAsBefore) {
  for (const int error : {ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(error == ENOSYS ? "ENOSYS" : "EOPNOTSUPP");
    t::TempDir dir;
    t::WriteFile(dir / "source", t::PatternBytes(100000, 4));
    fs::create_directories(dir / "desk/sub");
    t::WriteFile(dir / "desk/sub/f", "f");
    std::string output;
    const int copied = RunWithoutLandlock(
        error, {KELVARIX_BINARY, dir / "source", dir / "copy", "/V"}, "", &output);
    if (copied == -1) GTEST_SKIP() << "this kernel takes no seccomp filter";
    EXPECT_EQ(copied, 100);
    EXPECT_EQ(output, "");
    EXPECT_EQ(t::ReadFile(dir / "copy"), t::ReadFile(dir / "source"));
    // The same tree removed as the program removes it, confined, and then
    // without Landlock: the same lines, the same end.
    const t::ProcessResult confined =
        t::RunProcess({KELVARIX_BINARY, "ERASE_DESKTOP", dir / "desk", "0", "0"}, "YES\n");
    EXPECT_EQ(confined.exitStatus, 199);
    fs::create_directories(dir / "desk/sub");
    t::WriteFile(dir / "desk/sub/f", "f");
    const int erased = RunWithoutLandlock(
        error, {KELVARIX_BINARY, "ERASE_DESKTOP", dir / "desk", "0", "0"}, "YES\n", &output);
    EXPECT_EQ(erased, 199);
    EXPECT_FALSE(fs::exists(dir / "desk"));
    EXPECT_EQ(output, confined.output);
  }
}

}  // namespace
}  // namespace kelvarix
