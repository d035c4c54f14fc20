#include "tests/fuse_medium.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <vector>

#include "tests/test_support_linux.h"

namespace kelvarix::testing {

namespace {

// How long the medium may take to come up (it first copies the prepared tree
// into its model) and to end after a cut (it then writes the tree after it).
constexpr int kMountSeconds = 30;
constexpr int kEndSeconds = 30;

// Starts `argv` in a session of its own, nothing on standard input, standard
// output and error into `log`; -1 where it cannot start. Should the test
// process die without its destructors, the daemon is sent SIGTERM, on which
// libfuse unmounts on its way out.
pid_t StartDaemon(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = out >= 0 && in >= 0 ? fork() : -1;
  if (pid == 0) {
    // Only calls that are safe between fork and exec in a threaded process.
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the test ended before the line above
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    StartWithDefaultInterruptions();
    execv(args[0], args.data());
    _exit(127);
  }
  if (out >= 0) close(out);
  if (in >= 0) close(in);
  return pid;
}

}  // namespace

std::string FuseMedium::Unavailable() {
#if !defined(KELVARIX_MEDIUM_BINARY)
  return "the FUSE test medium was not built: pkg-config found no fuse3 "
         "(tools/install-deps.sh --tests installs libfuse3-dev)";
#else
  if (!IsRoot()) return "the FUSE test medium needs root, who mounts it without fusermount3";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "the kernel has no /dev/fuse";
  return {};
#endif
}

FuseMedium::FuseMedium(const FuseMediumOptions& options,
                       const std::function<void(const std::string& backing)>& prepare) {
  why_ = Unavailable();
  if (!why_.empty()) return;
  for (const char* part : {"backing", "mount", "control"}) fs::create_directory(dir_ / part);
  // Another user of a test may pass to the mount, whose root shows the
  // backing's mode; the daemon's own files stay root's.
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(dir_ / "control", fs::perms::owner_all);
  if (prepare) prepare(dir_ / "backing");
#if defined(KELVARIX_MEDIUM_BINARY)
  std::vector<std::string> argv = {KELVARIX_MEDIUM_BINARY};
  if (options.wrongWrites) argv.push_back("--wrong-writes");
  if (options.failFsync) argv.push_back("--fail-fsync");
  if (options.longNames) argv.push_back("--long-names");
  argv.insert(argv.end(), {dir_ / "backing", dir_ / "control", path()});
  daemon_ = StartDaemon(argv, dir_ / "control/log");
  // By the system call: glibc 2.36's <sys/pidfd.h> declares pidfd_open
  // without C linkage.
  daemonFd_ = daemon_ > 0 ? static_cast<int>(syscall(SYS_pidfd_open, daemon_, 0)) : -1;
  if (daemonFd_ < 0) {
    FailWith("the medium did not start");
    return;
  }
  mounted_ = WaitForMount();
#else
  static_cast<void>(options);
#endif
}

FuseMedium::~FuseMedium() {
  if (mounted_) umount2(path().c_str(), MNT_DETACH);
  if (daemon_ > 0) {
    kill(daemon_, SIGKILL);
    waitpid(daemon_, nullptr, 0);
  }
  if (daemonFd_ >= 0) close(daemonFd_);
}

// Waits until the mount point is on a device of its own (the mount is up),
// the daemon has ended, or kMountSeconds have passed.
bool FuseMedium::WaitForMount() {
  struct stat parent {};
  if (stat(dir_.path().c_str(), &parent) != 0) return false;
  for (int waited = 0; waited < kMountSeconds * 100; ++waited) {
    struct stat st {};
    if (stat(path().c_str(), &st) == 0 && st.st_dev != parent.st_dev) return true;
    pollfd ended = {daemonFd_, POLLIN, 0};
    if (poll(&ended, 1, 10) > 0) break;
  }
  int status = 0;
  FailWith(WaitForDaemonEnd(0, &status) ? "the medium ended before it was mounted"
                                        : "the medium did not mount in time");
  return false;
}

bool FuseMedium::WaitForDaemonEnd(int seconds, int* status) {
  pollfd ended = {daemonFd_, POLLIN, 0};
  if (poll(&ended, 1, seconds * 1000) != 1) return false;
  const bool reaped = waitpid(daemon_, status, 0) == daemon_;
  daemon_ = -1;
  return reaped;
}

void FuseMedium::FailWith(const std::string& what) {
  why_ = what;
  try {
    const std::string said = ReadFile(dir_ / "control/log");
    if (!said.empty()) why_ += "; it said: " + said;
  } catch (const std::exception&) {
    // No log: the daemon never started.
  }
}

SyncCounts FuseMedium::Syncs() const {
  SyncCounts counts;
  FILE* file = std::fopen((dir_ / "control/syncs").c_str(), "r");
  if (file == nullptr) return {-1, -1, -1};
  if (std::fscanf(file, "fsync %ld fdatasync %ld fsyncdir %ld", &counts.fsync, &counts.fdatasync,
                  &counts.fsyncdir) != 3) {
    counts = {-1, -1, -1};
  }
  std::fclose(file);
  return counts;
}

std::string FuseMedium::PowerCut() {
  if (!mounted_) {
    why_ = "no medium is mounted";
    return {};
  }
  // On SIGTERM libfuse ends its loop once the call in hand is answered,
  // unmounts and returns; the daemon then writes the tree after the cut.
  kill(daemon_, SIGTERM);
  int status = 0;
  const bool ended = WaitForDaemonEnd(kEndSeconds, &status);
  umount2(path().c_str(), MNT_DETACH);  // should the daemon not have got to it
  mounted_ = false;
  if (!ended) {
    FailWith("the medium did not end after the power cut");
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    FailWith("the medium ended badly after the power cut (status " + std::to_string(status) + ")");
  } else {
    return dir_ / "control/after";
  }
  return {};
}

}  // namespace kelvarix::testing
