#include "tests/test_support_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/linux/dos_record.h"

extern char** environ;

namespace kelvarix::testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kelvarix-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {

// Empties the directory `dir` descriptor-relative, so that trees deeper than
// the path length limit go too; read-only directories are made writable first.
void RemoveContents(int dir) {
  fchmod(dir, 0700);
  const int listing = dup(dir);
  DIR* d = fdopendir(listing);
  if (d == nullptr) {
    close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    const int child = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
      RemoveContents(child);
      close(child);
      unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dir, name.c_str(), 0);
    }
  }
}

}  // namespace

TempDir::~TempDir() {
  const int dir = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  RemoveContents(dir);
  close(dir);
  rmdir(path_.c_str());
}

std::string ReadFile(const std::string& path) {
  // Without touching the access time, so that tests can compare it.
  int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path);
  std::string contents;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    contents.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  if (n < 0) throw std::runtime_error("cannot read " + path);
  return contents;
}

std::string DosAttrib(const std::string& path) {
  char value[256];
  const ssize_t size = lgetxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value);
  return size < 0 ? std::string() : std::string(value, static_cast<std::size_t>(size));
}

std::string DosText(const std::string& path) {
  const std::string value = DosAttrib(path);
  return value.substr(0, value.find('\0'));
}

void SetDosAttrib(const std::string& path, const std::string& value) {
  if (setxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) != 0) {
    throw std::runtime_error("setxattr failed on " + path);
  }
}

namespace {

void DrainInto(int fd, std::string* sink) {
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) sink->append(buffer, static_cast<std::size_t>(n));
}

// The signals tests send to end a program.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

// Starts `argv` with `in`, `out` and `err` as its standard input, output
// and error (-1: the test's own), in `directory` where one is given; -1
// where it cannot start. The signals a test sends to end a program start at
// their default action there, unblocked, as in a command a shell starts in
// the foreground: an ignored SIGINT or SIGHUP is inherited through exec and
// kept by the program on purpose, so a test process started in the
// background or under nohup would otherwise see its programs run on.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err,
            const std::string& directory = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int standard[] = {in, out, err};
  for (int fd = 0; fd < 3; ++fd) {
    if (standard[fd] >= 0) posix_spawn_file_actions_adddup2(&actions, standard[fd], fd);
  }
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
  posix_spawnattr_setsigdefault(&attributes, &set);
  sigemptyset(&set);
  posix_spawnattr_setsigmask(&attributes, &set);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// A pseudo-terminal's two ends, as a person's terminal window holds the
// master and gives the slave to the programs it runs.
void OpenPseudoTerminal(int* master, int* slave) {
  *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  *slave = open(ptsname(*master), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

void StartWithDefaultInterruptions() {
  for (const int signal : kEndingSignals) std::signal(signal, SIG_DFL);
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
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);

  ProcessResult result;
  std::size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true, killed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (outOpen || errOpen) {
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    pollfd fds[3] = {
        {outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}, {inFd, POLLOUT, 0}};
    poll(fds, 3, 1000);
    if (fds[0].revents != 0) {
      const std::size_t before = result.output.size();
      DrainInto(out[0], &result.output);
      if (result.output.size() == before) outOpen = false;
    }
    if (fds[1].revents != 0) {
      const std::size_t before = result.errors.size();
      DrainInto(err[0], &result.errors);
      if (result.errors.size() == before) errOpen = false;
    }
    if (inFd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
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
  result.exitStatus = killed ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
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
    if (fds[0].revents != 0) {
      const std::size_t before = result.output.size();
      DrainInto(out[0], &result.output);
      if (result.output.size() == before) outOpen = false;
    }
    if (fds[1].revents != 0) {
      const std::size_t before = result.errors.size();
      DrainInto(master, &result.errors);
      if (result.errors.size() == before) errorsOpen = false;
    }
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
  handles_->pid = Spawn(argv, in[0], out[1], -1, directory);
  close(in[0]);
  close(out[1]);
  handles_->input = in[1];
  handles_->output = out[0];
  if (handles_->pid < 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
}

InteractiveProcess::~InteractiveProcess() {
  if (handles_->pid > 0) Finish();
}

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

void InteractiveProcess::Type(const std::string& text) {
  if (write(handles_->input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot type into the process");
  }
}

ProcessResult InteractiveProcess::Finish() {
  if (handles_->input >= 0) close(handles_->input);
  handles_->input = -1;
  return WaitForEnd();
}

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

bool IsRoot() {
  return geteuid() == 0;
}

std::string RunningVersionText() {
  utsname name;
  uname(&name);
  char* end = nullptr;
  const unsigned long major = std::strtoul(name.release, &end, 10);
  const unsigned long minor = std::strtoul(end + 1, nullptr, 10);
  char text[32];
  std::snprintf(text, sizeof text, "%02lu.%02lu", major * 10, minor);
  return text;
}

ShellDriveTurn::ShellDriveTurn() = default;
ShellDriveTurn::~ShellDriveTurn() = default;

std::string ProgramPath(const char* built) {
  return built;
}

bool UnderWine() {
  return false;
}

std::uint32_t AttributesOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  std::uint32_t attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= kAttrDirectory;
  if ((st.st_mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
  const std::string value = DosAttrib(path);
  if (const auto said = ParseDosAttrib(value)) {
    attributes |= said->attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
  }
  return attributes;
}

void SetAttributesOf(const std::string& path, std::uint32_t attributes) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  // The extended attribute first: it needs the owner's write permission.
  chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
  // The plain text form, as Wine writes it, with read-only in it as Samba
  // keeps it.
  const std::uint32_t stored =
      attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
  if (stored != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", stored);
    SetDosAttrib(path, text);
  } else {
    removexattr(path.c_str(), "user.DOSATTRIB");
  }
  const mode_t mode = (st.st_mode & 07777) | S_IWUSR;
  chmod(path.c_str(), (attributes & kAttrReadOnly) != 0 ? mode & ~mode_t{0222} : mode);
}

FileTimes TimesOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return {{st.st_atim.tv_sec, static_cast<std::uint32_t>(st.st_atim.tv_nsec)},
          {st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}};
}

void SetTimesOf(const std::string& path, const FileTimes& times) {
  const timespec values[2] = {
      {static_cast<time_t>(times.accessed.seconds), static_cast<long>(times.accessed.nanoseconds)},
      {static_cast<time_t>(times.written.seconds), static_cast<long>(times.written.nanoseconds)}};
  if (utimensat(AT_FDCWD, path.c_str(), values, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot set the times of " + path);
  }
}

bool KernelMarksMountRoots() {
  struct statx sx {};
  return statx(AT_FDCWD, "/", 0, 0, &sx) == 0 &&
         (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
}

void* SharedPage(std::size_t size) {
  void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : page;
}

void FreeSharedPage(void* page, std::size_t size) {
  munmap(page, size);
}

int OpenErrorAsNobody(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0) _exit(255);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool RunInChildAsNobody(const std::function<void()>& body) {
  return RunInChildAs(kNobody, kNoGroup, body);
}

bool RunInChildAs(uid_t user, gid_t group, const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const bool dropped =
        !IsRoot() || (setgroups(0, nullptr) == 0 && setgid(group) == 0 && setuid(user) == 0);
    if (!dropped) _exit(1);
    try {
      body();
    } catch (...) {
      _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TmpfsMount::TmpfsMount(const std::string& options) {
  mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
}

bool TmpfsMount::MakeReadOnly() {
  return mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

LoopMount::LoopMount(const std::string& type, int megabytes) {
  const std::string mkfs = "/usr/sbin/mkfs." + type;
  if (!IsRoot()) {
    why_ = "a loop device needs root";
  } else if (access(mkfs.c_str(), X_OK) != 0) {
    why_ = mkfs + " is not installed";
  }
  if (!why_.empty()) return;
  const std::string image = dir_ / "image", mountPoint = dir_ / "mounted";
  fs::create_directory(mountPoint);
  const int fd = open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  const bool sized = fd >= 0 && ftruncate(fd, off_t{megabytes} << 20) == 0;
  if (fd >= 0) close(fd);
  const ProcessResult made = sized ? RunProcess({mkfs, "-q", image}) : ProcessResult{};
  if (made.exitStatus != 0) {
    why_ = "mkfs." + type + " failed: " + made.errors;
    return;
  }
  const ProcessResult mounted = RunProcess({"/usr/bin/mount", "-o", "loop", image, mountPoint});
  if (mounted.exitStatus != 0)
    why_ = "mounting " + type + " on a loop device failed: " + mounted.errors;
}

LoopMount::~LoopMount() {
  if (why_.empty()) RunProcess({"/usr/bin/umount", (dir_ / "mounted")});
}

void MakeChain(const std::string& top, int depth, const std::string& name) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < depth && fd >= 0; ++level) {
    if (mkdirat(fd, name.c_str(), 0755) != 0) throw std::runtime_error("mkdirat failed");
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  if (fd < 0) throw std::runtime_error("cannot open " + top + " or below");
  close(fd);
}

bool DescriptorsAvailable(int count) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // Room for what the test process itself holds open.
  constexpr rlim_t kHeldByTheTest = 64;
  return limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= rlim_t(count) + kHeldByTheTest;
}

LocalZone::LocalZone(const char* zone) {
  const char* tz = std::getenv("TZ");
  hadTz_ = tz != nullptr;
  savedTz_ = tz ? tz : "";
  setenv("TZ", zone, 1);
  tzset();
}

LocalZone::~LocalZone() {
  if (hadTz_) {
    setenv("TZ", savedTz_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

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
