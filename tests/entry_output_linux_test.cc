// What the command line says and where it cannot say it, on Linux: whose
// description of a failure a watching person is told, an erase blocked on a
// full pipe, a standard output that refuses every write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "app/entry.h"
#include "core/result_codes.h"
#include "platform/console.h"
#include "platform/fault_services.h"
#include "platform/terminal.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

using testing::TempDir;

// ---- Whose description of a failure a watching person is told ----

// The description after a failure is that of the call that failed: the layer's
// own refusal of it, kept as it failed; not a refusal of a later call (the
// cleanup's), nor the inner layer's last refusal where the fault layer gave
// the code itself. The copy runs in process, the layers real below the
// fault layer, with a terminal that records what it is told.
TEST(FailureDescriptionTest, AreThoseOfTheCallThatFailed) {
  TempDir dir;
  const std::string source = dir / "src", folder = dir / "folder", fifo = dir / "fifo";
  const std::string out = dir / "out";
  testing::WriteFile(source, "data");
  testing::fs::create_directory(folder);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto host = testing::MakeHost(dir.path().string());
  // A call that the layer refuses itself, with a description of its own.
  const auto refuseTheFifo = [&host, &fifo] {
    FileHandle handle{};
    ActionTaken taken = ActionTaken::kNone;
    EXPECT_EQ(host->KorOpen(fifo, &handle, &taken, 0, 0, OpenAction::kOpenIfExists,
                            OpenMode::Reading(Sharing::kDenyNone), nullptr),
              kErrorAccessDenied);
  };
  struct Case {
    const char* name;
    std::string source;
    std::function<void(FaultServices&)> arrange;
    std::string description;
  };
  const Case cases[] = {
      {"the layer's refusal of the failed call",
       folder,
       {},
       "kelvarix: Is a directory: " + folder + "\n"},
      {"not a cleanup call's refusal after it", folder,
       [&](FaultServices& services) { services.BeforeCall(Service::kFreeMem, 1, refuseTheFifo); },
       "kelvarix: Is a directory: " + folder + "\n"},
      {"not the inner layer's refusal where the fault layer gave the code", source,
       [&](FaultServices& services) {
         services.BeforeCall(Service::kOpen, 2, refuseTheFifo);
         services.FailCall(Service::kOpen, 2, kErrorAccessDenied);  // the probe
       },
       "kelvarix: " + host->DescriptionOf(kErrorAccessDenied) + ": " + out + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServices services(*host);
    StringConsole console;
    testing::TestInterrupts interrupts;
    TestTerminal watcher;
    Context ctx(services, console, interrupts, watcher);
    if (c.arrange) c.arrange(services);
    const std::int32_t result = RunCommand(ctx, {"kelvarix", c.source, out});
    EXPECT_NE(result, kResultCopied);
    EXPECT_EQ(watcher.screen, c.description);
    EXPECT_FALSE(testing::fs::exists(out));
  }
}

// ---- Output that cannot go out ----

// A child running the command with standard input `input` and standard
// output on `out`; its standard error comes back on `*errors`.
pid_t StartWithOutput(const std::vector<std::string>& args, int out, const std::string& input,
                      int* errors) {
  int in[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    testing::StartWithDefaultInterruptions();
    dup2(in[0], 0);
    dup2(out, 1);
    dup2(err[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KELVARIX_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KELVARIX_BINARY, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) ADD_FAILURE();
  close(in[1]);
  *errors = err[0];
  return pid;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fd);
  return text;
}

// The state letter of a process ('S' while it sleeps, waiting for something).
char StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(") ");
  return close == std::string::npos ? '?' : line[close + 2];
}

// Standard output is a pipe that nobody reads. Once the erase is blocked
// writing a line to the full pipe, a request to terminate ends it, and the
// lines in the pipe name exactly the files that are gone.
TEST(OutputFaultTest, ATerminationEndsAnEraseBlockedOnAFullPipe) {
  TempDir dir;
  const std::string desk = dir / "desk";
  testing::fs::create_directories(desk);
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    names.insert(std::string(200, 'n') + std::to_string(1000 + i));
    testing::WriteFile(desk + "/" + *names.rbegin(), "");
  }
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  int errors = -1;
  const pid_t pid = StartWithOutput({"ERASE_DESKTOP", desk, "0", "0"}, out[1], "YES\n", &errors);
  ASSERT_GT(pid, 0);
  close(out[1]);
  // Blocked: the pipe's pages are taken (all but less than one holds
  // bytes), and the process sleeps.
  const int capacity = fcntl(out[0], F_GETPIPE_SZ);
  bool blocked = false;
  for (int turn = 0; turn < 3000 && !blocked; ++turn) {
    int queued = 0;
    ioctl(out[0], FIONREAD, &queued);
    blocked = queued > capacity - 4096 && StateOf(pid) == 'S';
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(blocked);
  kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int turn = 0; turn < 3000 && !ended; ++turn) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the erase kept waiting for a reader";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  const std::string output = ReadAll(out[0]);
  ReadAll(errors);
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), '\n') << "a line went out in part";
  std::set<std::string> named;
  std::istringstream lines(output);
  const std::string prefix = "Erase -------> " + desk + "\\";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) named.insert(line.substr(prefix.size()));
  }
  EXPECT_FALSE(named.empty());
  EXPECT_LT(named.size(), names.size());
  for (const std::string& name : names) {
    EXPECT_EQ(named.count(name) == 1, !testing::fs::exists(desk + "/" + name)) << name;
  }
}

// Standard output refuses every write (/dev/full): that is said once on
// standard error, and the job and its exit status are what they would be.
TEST(OutputFaultTest, AStandardOutputThatRefusesWritesIsSaidOnceAndTheJobGoesOn) {
  TempDir dir;
  const std::string desk = dir / "desk";
  testing::fs::create_directories(desk + "/sub");
  testing::WriteFile(desk + "/a", "a");
  testing::WriteFile(desk + "/sub/b", "b");
  struct Run {
    std::vector<std::string> args;
    std::string input;
    int status;
  };
  for (const Run& run : {Run{{"ERASE_DESKTOP", desk, "0", "0"}, "YES\n", 199},
                         Run{{dir / "missing", dir / "dst"}, "", 1}}) {
    SCOPED_TRACE(run.args[0]);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    int errors = -1;
    const pid_t pid = StartWithOutput(run.args, full, run.input, &errors);
    close(full);
    ASSERT_GT(pid, 0);
    const std::string said = ReadAll(errors);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), run.status);
    EXPECT_EQ(said, "kelvarix: standard output: No space left on device\n");
  }
  EXPECT_FALSE(testing::fs::exists(desk));
}

}  // namespace
}  // namespace kelvarix
