// The command line on Linux under signals: Ctrl-C, a request to terminate, a
// closed terminal and the others that end a program, at a copy, as an
// existing destination is replaced, in an erase and at the prompt; a signal
// ignored by whoever started the tool; and a SIGSYS that the kernel raises.
#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include "core/result_codes.h"
#include "tests/copy_fixture.h"
#include "tests/erase_lines_linux.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

using testing::ProcessResult;
using testing::TempDir;

// ---- Interruptions: Ctrl-C, a request to terminate, a closed terminal ----

struct InterruptCase {
  const char* name;
  int signal;
};
void PrintTo(const InterruptCase& c, std::ostream* os) {
  *os << c.name;
}

class InterruptTest : public ::testing::TestWithParam<InterruptCase> {
 protected:
  TempDir dir_;
};

// The moment a copy creates its destination: the signal arrives as the
// file appears, and the copy meets it at its first check after that.
bool CreatesAFile(const testing::SystemCall& call) {
  return call.number == SYS_openat && (call.arguments[2] & O_CREAT) != 0;
}
bool RemovesAnEntry(const testing::SystemCall& call) {
  return call.number == SYS_unlinkat;
}
// Sends `signal` to the process stopped at that moment.
std::function<void(pid_t)> Send(int signal) {
  return [signal](pid_t pid) { kill(pid, signal); };
}

TEST_P(InterruptTest, AnInterruptedCopyLeavesNoDestinationAndEndsByTheSignal) {
  const std::string source = dir_ / "src", destination = dir_ / "backup";
  testing::WriteFile(source, testing::PatternBytes(3 << 20));
  bool stopped = false;
  const ProcessResult run =
      testing::RunStoppedAtSystemCall({KELVARIX_BINARY, source, destination, "/V"}, "",
                                      CreatesAFile, 1, Send(GetParam().signal), &stopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(run.signal, GetParam().signal);
  EXPECT_EQ(run.output, "");
  EXPECT_FALSE(testing::fs::exists(destination));
}

// An existing destination has its bits narrowed to its owner's (0644 to
// 0600) just before it is emptied: a termination that arrives then leaves
// it whole, its content, bits, DOS attributes and times as they were; one
// that arrives as it is emptied finds it emptied, and the copy deletes it.
// Either way the process ends by the signal, and a watching person is told
// which.
TEST(ReplaceInterruptTest, ADestinationIsLeftAsItWasUntilItIsEmptied) {
  TempDir dir;
  const std::string source = dir / "src", destination = dir / "backup";
  testing::WriteFile(source, testing::PatternBytes(3 << 20));
  struct Case {
    const char* name;
    bool (*moment)(const testing::SystemCall&);
    bool kept;
    std::string said;
  };
  const Case cases[] = {
      {"as its bits are narrowed, before it is emptied",
       [](const testing::SystemCall& call) {
         return call.number == SYS_fchmod && (call.arguments[1] & 07777) == 0600;
       },
       true, "kelvarix: interrupted; " + destination + " was left as it was\n"},
      {"as it is emptied",
       [](const testing::SystemCall& call) { return call.number == SYS_ftruncate; }, false,
       "kelvarix: interrupted; the partial copy " + destination + " was deleted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(destination, "the old destination");
    ASSERT_EQ(chmod(destination.c_str(), 0644), 0);
    testing::SetDosAttrib(destination, "0x22");  // hidden, archive
    const FileState before = FileState::Of(destination);
    bool stopped = false;
    const ProcessResult run =
        testing::RunStoppedAtSystemCall({KELVARIX_BINARY, source, destination, "/V"}, "", c.moment,
                                        1, Send(SIGTERM), &stopped, {}, true);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_EQ(run.output, "");
    if (c.kept) {
      EXPECT_EQ(FileState::Of(destination), before) << FileState::Of(destination);
    } else {
      EXPECT_FALSE(testing::fs::exists(destination));
    }
    EXPECT_EQ(testing::ScreenOf(run.errors), c.said + "\n");
  }
}

// The lines of `output` that begin with `prefix`, without it.
std::set<std::string> LinesAfter(const std::string& output, const std::string& prefix) {
  std::set<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.insert(line.substr(prefix.size()));
  }
  return lines;
}

TEST_P(InterruptTest, AnInterruptedEraseNamesExactlyWhatIsGoneAndEndsByTheSignal) {
  // Its lines go to a pipe, each written before its step, or to a file,
  // where they wait in a buffer until the end.
  for (const bool toAFile : {false, true}) {
    SCOPED_TRACE(toAFile ? "into a file" : "into a pipe");
    const std::string desk = dir_ / (toAFile ? "desk-logged" : "desk-piped");
    std::set<std::string> files, directories = {desk};
    for (int d = 0; d < 4; ++d) {
      const std::string sub = desk + "/s" + std::to_string(d);
      testing::fs::create_directories(sub);
      directories.insert(desk + "\\s" + std::to_string(d));
      for (int f = 0; f < 10; ++f) {
        const std::string name = std::string("f").append(std::to_string(10 + f));
        close(open((sub + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        files.insert(desk + "\\s" + std::to_string(d) + "\\" + name);
      }
    }
    // Stopped as it removes its 15th entry, a file of the second directory.
    bool stopped = false;
    const ProcessResult run = testing::RunStoppedAtSystemCall(
        {KELVARIX_BINARY, "ERASE_DESKTOP", desk, "0", "0"}, "YES\n", RemovesAnEntry, 15,
        Send(GetParam().signal), &stopped, toAFile ? std::string(dir_ / "log") : "");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(run.signal, GetParam().signal);
    ASSERT_FALSE(run.output.empty());
    EXPECT_EQ(run.output.back(), '\n') << "the last line was cut";

    auto host = [&](std::string path) {
      for (char& c : path) c = c == '\\' ? '/' : c;
      return path;
    };
    std::set<std::string> gone, goneDirectories;
    for (const std::string& f : files) {
      if (!testing::fs::exists(host(f))) gone.insert(f);
    }
    for (const std::string& d : directories) {
      if (!testing::fs::exists(host(d))) goneDirectories.insert(d);
    }
    EXPECT_EQ(LinesAfter(run.output, "Erase -------> "), gone);
    EXPECT_EQ(LinesAfter(run.output, "RD ======> "), goneDirectories);
    // The entry in hand was finished, and nothing after it touched.
    EXPECT_EQ(gone.size(), 14u);
    EXPECT_EQ(goneDirectories.size(), 1u);
  }
}

TEST_P(InterruptTest, AnInterruptAtThePromptEndsAtOnceAndRemovesNothing) {
  const std::string desk = dir_ / "desk";
  testing::fs::create_directories(desk + "/sub");
  testing::WriteFile(desk + "/sub/f", "f");
  testing::InteractiveProcess tool({KELVARIX_BINARY, "ERASE_DESKTOP", desk, "0", "0"});
  ASSERT_TRUE(tool.WaitForOutput(PromptFor(desk), 20)) << tool.output();
  tool.Signal(GetParam().signal);
  const ProcessResult run = tool.WaitForEnd();
  EXPECT_EQ(run.signal, GetParam().signal);
  EXPECT_EQ(run.output, kSkips + PromptFor(desk));
  EXPECT_EQ(testing::ReadFile(desk + "/sub/f"), "f");
}

// nohup, or a script's background job: a signal ignored by whoever started
// the tool stays ignored, and the copy goes on to its end.
TEST(IgnoredSignalTest, ASignalIgnoredAtTheStartStaysIgnored) {
  TempDir dir;
  const std::string source = dir / "src", destination = dir / "backup";
  testing::WriteFile(source, testing::PatternBytes(3 << 20));
  bool stopped = false;
  const ProcessResult run = testing::RunStoppedAtSystemCall(
      {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\"", KELVARIX_BINARY, source, destination},
      "", CreatesAFile, 1, Send(SIGHUP), &stopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(run.exitStatus, kResultCopied) << run.signal;
  EXPECT_EQ(testing::ReadFile(destination), testing::ReadFile(source));
}

// Where a seccomp filter makes the kernel trap the clone of the copy's
// bytes (the copy's first system call once it exists), the kernel's SIGSYS
// ends the tool at that call by the signal's default action, as a fault
// ends it: nothing after it runs, so the copy is left as the call found it,
// created and empty. The same signal sent by another process is an
// interruption (InterruptTest above: the copy deleted).
TEST(KernelSignalTest, ASystemCallTheKernelTrapsEndsTheToolAtThatCall) {
  TempDir dir;
  const std::string source = dir / "src", destination = dir / "backup";
  testing::WriteFile(source, testing::PatternBytes(1 << 20));
  // The low word of the ioctl's request, where this machine keeps it.
  constexpr std::uint32_t kRequest =
      offsetof(struct seccomp_data, args[1]) + (__BYTE_ORDER == __BIG_ENDIAN ? 4 : 0);
  struct sock_filter trapTheClone[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kRequest),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FICLONE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const struct sock_fprog program = {std::size(trapTheClone), trapTheClone};
  constexpr int kNoFilter = 126;
  const pid_t pid = fork();
  if (pid == 0) {
    testing::StartWithDefaultInterruptions();
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(kNoFilter);
    }
    execl(KELVARIX_BINARY, KELVARIX_BINARY, source.c_str(), destination.c_str(), "/V", nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoFilter) {
    GTEST_SKIP() << "this kernel takes no seccomp filter";
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSYS);
  ASSERT_TRUE(testing::fs::exists(destination)) << "deleted, as after an interruption";
  EXPECT_EQ(testing::fs::file_size(destination), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptTest,
    ::testing::Values(InterruptCase{"CtrlC", SIGINT}, InterruptCase{"Quit", SIGQUIT},
                      InterruptCase{"Terminate", SIGTERM}, InterruptCase{"HangUp", SIGHUP},
                      InterruptCase{"UserSignal1", SIGUSR1}, InterruptCase{"UserSignal2", SIGUSR2},
                      InterruptCase{"Alarm", SIGALRM}, InterruptCase{"VirtualAlarm", SIGVTALRM},
                      InterruptCase{"ProfilingAlarm", SIGPROF},
                      InterruptCase{"ProcessorTimeLimit", SIGXCPU},
                      InterruptCase{"PowerFailure", SIGPWR}, InterruptCase{"StackFault", SIGSTKFLT},
                      InterruptCase{"BadSystemCallSent", SIGSYS},
                      InterruptCase{"FirstRealTime", SIGRTMIN},
                      InterruptCase{"LastRealTime", SIGRTMAX}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kelvarix
