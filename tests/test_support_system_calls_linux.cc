// The Linux helper of test_support_linux.h that runs a program under
// ptrace and stops it at the nth system call of a kind, for a test to act at
// that exact moment.
#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "tests/test_support_linux.h"
#include "tests/test_support_processes_linux.h"

namespace kelvarix::testing {

namespace {

// Lets the traced process `pid` run to its next stop and waits for it,
// handing it `signal`; false once it has ended (`*status` then says how).
bool RunToNextStop(pid_t pid, int signal, int* status) {
  if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0) return false;
  if (waitpid(pid, status, 0) != pid) return false;
  return WIFSTOPPED(*status);
}

// Whether the traced process stands at the entry of a system call that is
// the moment.
bool AtTheMoment(pid_t pid, const std::function<bool(const SystemCall&)>& isTheMoment) {
  struct __ptrace_syscall_info info {};
  if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return false;
  if (info.op != PTRACE_SYSCALL_INFO_ENTRY) return false;
  SystemCall call;
  call.process = pid;
  call.number = static_cast<long>(info.entry.nr);
  for (int i = 0; i < 6; ++i) call.arguments[i] = info.entry.args[i];
  return isTheMoment(call);
}

}  // namespace

std::string SystemCall::TextAt(int n) const {
  char text[PATH_MAX] = {};
  const struct iovec local = {text, sizeof text - 1};
  const struct iovec remote = {reinterpret_cast<void*>(arguments[n]), sizeof text - 1};
  // A text near the end of the process's memory reads short, or not at all.
  if (process_vm_readv(process, &local, 1, &remote, 1, 0) < 0) return {};
  return text;
}

ProcessResult RunStoppedAtSystemCall(const std::vector<std::string>& argv, const std::string& input,
                                     const std::function<bool(const SystemCall&)>& isTheMoment,
                                     int nth, const std::function<void(pid_t)>& atThatMoment,
                                     bool* stopped, const std::string& outputFile,
                                     bool errorsOnATerminal) {
  *stopped = false;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // err[0] is read here, err[1] given to the process as its standard error.
  if (errorsOnATerminal) {
    OpenPseudoTerminal(&err[0], &err[1]);
  } else if (pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (!outputFile.empty()) {
    // The pipe's reader then sees its end at once; the file is read at the end.
    close(out[1]);
    out[1] = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out[1] < 0) throw std::runtime_error("cannot make " + outputFile);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    StartWithDefaultInterruptions();
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A signal that dumps core (SIGQUIT) leaves no core file in the tree.
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);  // the test takes over from here
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // A terminal is kept open here until the end, as in RunOnATerminal: what
  // the process wrote to it just before it ended is not lost with the
  // hang-up.
  if (!errorsOnATerminal) close(err[1]);
  if (pid < 0) throw std::runtime_error("fork failed");
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0)
    throw std::runtime_error("cannot give the input");
  close(in[1]);
  ProcessResult result;
  // Read as they come, so that a process stopped or running never waits on a
  // full pipe; a terminal, which never ends while it is held open here,
  // until the process has ended and nothing more comes.
  const auto readAll = [](int fd, std::string* sink) {
    for (std::size_t before = 1; before != sink->size();) {
      before = sink->size();
      DrainInto(fd, sink);
    }
  };
  std::atomic<bool> ended = false;
  const auto readTerminal = [&ended](int fd, std::string* sink) {
    for (;;) {
      pollfd terminal = {fd, POLLIN, 0};
      const bool finished = ended;
      const int ready = poll(&terminal, 1, 100);
      if (ready > 0) DrainInto(fd, sink);
      if (finished && ready == 0) break;
    }
  };
  std::thread outReader(readAll, out[0], &result.output);
  std::thread errorReader = errorsOnATerminal ? std::thread(readTerminal, err[0], &result.errors)
                                              : std::thread(readAll, err[0], &result.errors);

  int status = 0;
  bool running = waitpid(pid, &status, 0) == pid && WIFSTOPPED(status);
  if (running) ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int seen = 0, deliver = 0;
  while (running && (running = RunToNextStop(pid, deliver, &status))) {
    deliver = 0;
    const int stop = WSTOPSIG(status);
    if (stop == (SIGTRAP | 0x80)) {
      if (AtTheMoment(pid, isTheMoment) && ++seen == nth) break;
    } else if (stop != SIGTRAP) {
      deliver = stop;  // a signal for the process, as it would have had it
    }
  }
  if (running) {
    *stopped = true;
    atThatMoment(pid);
    ptrace(PTRACE_DETACH, pid, nullptr, 0);
    waitpid(pid, &status, 0);
  }
  ended = true;
  outReader.join();
  errorReader.join();
  if (errorsOnATerminal) close(err[1]);
  close(out[0]);
  close(err[0]);
  if (!outputFile.empty()) result.output = ReadFile(outputFile);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

}  // namespace kelvarix::testing
