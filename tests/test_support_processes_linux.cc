// The Linux helpers of test_support_linux.h that run programs: to their end
// with pipes, or interactively, typed into and read as they go; and the
// default actions of the signals that end them.
#include "tests/test_support_processes_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>

#include "tests/test_support_linux.h"

// Starts programs on pipes and collects what they write, either in one go or in a dialogue with
// the test. Both ways start the child through Spawn, then close the parent's copies of the child's
// pipe ends, and read through DrainInto, taking a read that adds nothing as the end. RunProcess
// feeds input and reads both outputs in one poll loop under a deadline. InteractiveProcess keeps
// the pipes open between calls and gathers output in output_ until WaitForEnd reaps the child.
extern char** environ;

namespace kelvarix::testing {

namespace {

// The signals tests send to end a program: each that it takes for an
// interruption, the real-time signals among them (ForEachEndingSignal).
constexpr int kEndingSignals[] = {SIGINT,    SIGQUIT, SIGTERM, SIGHUP, SIGUSR1,   SIGUSR2, SIGALRM,
                                  SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR, SIGSTKFLT, SIGSYS};

// The real-time signals are walked at run time, since SIGRTMIN and SIGRTMAX are not compile-time
// constants in the C library and cannot stand in the table.
template <typename Each>
void ForEachEndingSignal(Each each) {
  for (const int signal : kEndingSignals) each(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) each(signal);
}

}  // namespace

// Blocks when nothing is waiting. The end and an error both leave `sink` unchanged, which callers
// detect by comparing its size before and after.
void DrainInto(int fd, std::string* sink) {
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) sink->append(buffer, static_cast<std::size_t>(n));
}

void DrainWhenReady(const pollfd& polled, std::string* sink, bool* open) {
  // poll skips a negative descriptor and reports 0 for it, so a stream already at its end passes
  // through here untouched. A hang-up without data does go on to the read, which then adds nothing
  // and closes the stream.
  if (polled.revents == 0) return;
  const std::size_t before = sink->size();
  DrainInto(polled.fd, sink);
  if (sink->size() == before) *open = false;
}

pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err,
            const std::string& directory) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int standard[] = {in, out, err};
  for (int fd = 0; fd < 3; ++fd) {
    // dup2 clears close-on-exec on the copy, so of the O_CLOEXEC pipes the program keeps just its
    // standard descriptors.
    if (standard[fd] >= 0) posix_spawn_file_actions_adddup2(&actions, standard[fd], fd);
  }
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t set;
  sigemptyset(&set);
  ForEachEndingSignal([&set](int signal) { sigaddset(&set, signal); });
  posix_spawnattr_setsigdefault(&attributes, &set);
  // The attributes hold their own copy of the first set, so the variable can be emptied and used
  // again as the signal mask, which blocks nothing.
  sigemptyset(&set);
  posix_spawnattr_setsigmask(&attributes, &set);
  // Without these flags posix_spawn would ignore both sets.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The first argument is used as a path, with no search through PATH. Errors come back as the
  // return value, not in errno.
  const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

void StartWithDefaultInterruptions() {
  // The actions are reset before the mask is cleared, so a signal that was pending while blocked
  // meets its default action and not an inherited one.
  ForEachEndingSignal([](int signal) { std::signal(signal, SIG_DFL); });
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::string& directory, int seconds) {
  // A child that ends before reading all its input must not kill the test.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = Spawn(argv, in[0], out[1], err[1], directory);
  // The test must give up its copies of the child's ends: while it held the write ends itself, the
  // reads below would never come to an end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);

  ProcessResult result;
  std::size_t written = 0;
  int inFd = in[1];
  // With no input the pipe is closed at once, so a program that reads its standard input sees the
  // end instead of waiting.
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true, killed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (outOpen || errOpen) {
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      // The loop carries on after the kill, to collect what the program had written before it.
      kill(pid, SIGKILL);
      killed = true;
    }
    pollfd fds[3] = {
        {outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}, {inFd, POLLOUT, 0}};
    // Wakes after a second even when the program is silent, so that the deadline is still checked.
    poll(fds, 3, 1000);
    DrainWhenReady(fds[0], &result.output, &outOpen);
    DrainWhenReady(fds[1], &result.errors, &errOpen);
    if (inFd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Input is closed when all of it is written, which gives the program its end of file. A
      // failed write, as when the program has closed its input, stops the feeding without failing
      // the run.
      if (n < 0 || written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // -2 stands for a program killed at the deadline and -1 for one ended by another signal, so
  // neither is mistaken for an exit status of 0 to 255.
  result.exitStatus = killed ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

// A value of -1 marks what is gone: a process not started or already reaped, an input already
// closed. The methods test for it before they signal or close.
struct InteractiveProcess::Handles {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

InteractiveProcess::InteractiveProcess(const std::vector<std::string>& argv,
                                       const std::string& directory)
    : handles_(std::make_unique<Handles>()) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Standard error is not captured: -1 leaves the program the test's own.
  handles_->pid = Spawn(argv, in[0], out[1], -1, directory);
  close(in[0]);
  close(out[1]);
  handles_->input = in[1];
  handles_->output = out[0];
  if (handles_->pid < 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
}

InteractiveProcess::~InteractiveProcess() {
  // Skipped once WaitForEnd has run, which sets the pid to -1; otherwise the child would be left
  // unreaped.
  if (handles_->pid > 0) Finish();
}

// Finds the text anywhere in the output since the start, so text that came earlier matches at
// once. It polls in steps of 1 ms: 2 seconds allow up to 2000 rounds.
bool InteractiveProcess::WaitForOutputContaining(const std::string& text, int seconds) {
  for (int waited = 0; waited < seconds * 1000; ++waited) {
    if (output_.find(text) != std::string::npos) return true;
    pollfd fd = {handles_->output, POLLIN, 0};
    if (poll(&fd, 1, 1) > 0) {
      const std::size_t before = output_.size();
      DrainInto(handles_->output, &output_);
      if (output_.size() == before) return false;  // the process closed its output
    }
  }
  return false;
}

// Matches just at the end of the output, as for a prompt after which the program waits; more
// output behind the text means no match. Steps of 100 ms make 2 seconds 20 rounds.
bool InteractiveProcess::WaitForOutput(const std::string& text, int seconds) {
  for (int waited = 0; waited < seconds * 10; ++waited) {
    if (output_.size() >= text.size() &&
        output_.compare(output_.size() - text.size(), text.size(), text) == 0) {
      return true;
    }
    pollfd fd = {handles_->output, POLLIN, 0};
    if (poll(&fd, 1, 100) > 0) {
      const std::size_t before = output_.size();
      DrainInto(handles_->output, &output_);
      if (output_.size() == before) return false;  // the process closed its output
    }
  }
  return false;
}

// Sends the text as it stands, so a line feed has to be part of it. A short write counts as
// failure.
void InteractiveProcess::Type(const std::string& text) {
  if (write(handles_->input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot type into the process");
  }
}

ProcessResult InteractiveProcess::Finish() {
  // Closing the input first gives the program its end of file; one that reads until then would
  // otherwise keep WaitForEnd waiting.
  if (handles_->input >= 0) close(handles_->input);
  handles_->input = -1;
  return WaitForEnd();
}

// Leaves the input open until the program has ended, for programs that must end by themselves or
// by a signal. The reads block, with no time limit.
ProcessResult InteractiveProcess::WaitForEnd() {
  ProcessResult result;
  for (;;) {
    const std::size_t before = output_.size();
    DrainInto(handles_->output, &output_);
    if (output_.size() == before) break;
  }
  close(handles_->output);
  int status = 0;
  waitpid(handles_->pid, &status, 0);
  // Once reaped, the number may be given to another process; -1 keeps Signal and Kill from
  // reaching it.
  handles_->pid = -1;
  if (handles_->input >= 0) close(handles_->input);
  handles_->input = -1;
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.output = output_;
  return result;
}

void InteractiveProcess::Signal(int signal) {
  if (handles_->pid > 0) kill(handles_->pid, signal);
}

void InteractiveProcess::Kill() {
  if (handles_->pid > 0) kill(handles_->pid, SIGKILL);
}

}  // namespace kelvarix::testing
