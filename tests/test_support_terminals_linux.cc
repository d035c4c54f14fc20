// The Linux helpers of test_support_linux.h that run a program at a
// terminal: a pseudo-terminal for its standard error, or for all its output,
// and what a screen shows of what was written to it.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "tests/test_support_linux.h"
#include "tests/test_support_processes_linux.h"

namespace kelvarix::testing {

void OpenPseudoTerminal(int* master, int* slave) {
  *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  *slave = open(ptsname(*master), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

ProcessResult RunOnATerminal(const std::vector<std::string>& argv, const std::string& input,
                             const std::function<void(pid_t)>& whileRunning, bool terminal) {
  int master = -1, slave = -1;
  if (terminal) {
    OpenPseudoTerminal(&master, &slave);
  } else {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    master = err[0];
    slave = err[1];
  }
  int in[2], out[2];
  if (slave < 0 || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = Spawn(argv, in[0], out[1], slave);
  close(in[0]);
  close(out[1]);
  // A terminal is kept open here too until the end: were the process the
  // last to hold it, what it wrote just before it ended could be lost with
  // the hang-up. A pipe is closed at once, so that its end can be seen.
  if (!terminal) close(slave);
  if (pid < 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) close(in[1]);
  close(in[1]);
  if (whileRunning) whileRunning(pid);
  ProcessResult result;
  // Output and standard error are read as they come, so that neither fills
  // up; once the process has ended, what is left on the terminal.
  bool outOpen = true, errorsOpen = true, ended = false;
  int status = 0;
  while (outOpen || errorsOpen) {
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errorsOpen ? master : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, 100);
    DrainWhenReady(fds[0], &result.output, &outOpen);
    DrainWhenReady(fds[1], &result.errors, &errorsOpen);
    if (!ended && !outOpen) ended = waitpid(pid, &status, WNOHANG) == pid;
    if (terminal && ended && ready == 0) break;  // nothing more came
  }
  if (!ended) waitpid(pid, &status, 0);
  if (terminal) close(slave);
  close(out[0]);
  close(master);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

ProcessResult RunAtATerminal(const std::vector<std::string>& argv, const std::string& input) {
  int master = -1, slave = -1;
  OpenPseudoTerminal(&master, &slave);
  termios settings{};
  if (slave < 0 || tcgetattr(slave, &settings) != 0) throw std::runtime_error("no terminal");
  // The bytes the program wrote, not a line feed made a carriage return and
  // a line feed by the terminal's output processing.
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  int in[2];
  if (tcsetattr(slave, TCSANOW, &settings) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("no terminal settings or no pipe");
  }
  const pid_t pid = Spawn(argv, in[0], slave, slave);
  close(in[0]);
  if (pid < 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) close(in[1]);
  close(in[1]);
  // The terminal stays open here until the end (as in RunOnATerminal): read
  // until the process has ended and nothing more comes.
  ProcessResult result;
  bool ended = false;
  int status = 0;
  for (;;) {
    pollfd terminal = {master, POLLIN, 0};
    const int ready = poll(&terminal, 1, 100);
    if (ready > 0) DrainInto(master, &result.output);
    if (!ended) ended = waitpid(pid, &status, WNOHANG) == pid;
    if (ended && ready == 0) break;
  }
  close(slave);
  close(master);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

std::string ScreenOf(const std::string& written) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (const char c : written) {
    std::string& line = lines.back();
    if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else {
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  std::string screen;
  for (const std::string& line : lines) screen += line + "\n";
  return screen;
}

}  // namespace kelvarix::testing
