// Helpers shared by the tests: temporary directories, files, processes and
// small tmpfs mounts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/interrupts.h"

namespace kelvarix::testing {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void WriteFile(const std::string& path, const std::string& contents);
// Reads a whole file without changing its access time (where allowed).
std::string ReadFile(const std::string& path);
// `size` bytes of a pattern that differs from chunk to chunk.
std::string PatternBytes(std::size_t size, unsigned seed = 1);

// The user.DOSATTRIB value of a file, or "" when it has none.
std::string DosAttrib(const std::string& path);
void SetDosAttrib(const std::string& path, const std::string& value);

struct ProcessResult {
  int exitStatus = -1;  // -1 when the process did not exit normally, -2 when it was
                        // killed for running past its time
  int signal = 0;       // the signal that ended it; 0 when it exited
  std::string output;   // everything it wrote to standard output
  std::string errors;   // and to standard error
};

// Runs `argv` (argv[0] is the program's path) in `directory` (empty: the
// current one), with `input` on standard input, and waits for it; a process
// that runs longer than `seconds` is killed.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::string& directory = {}, int seconds = 120);

// A process driven through pipes: the test reads what it has written so far
// before deciding what to type.
class InteractiveProcess {
 public:
  InteractiveProcess(const std::vector<std::string>& argv, const std::string& directory = {});
  ~InteractiveProcess();
  InteractiveProcess(const InteractiveProcess&) = delete;
  InteractiveProcess& operator=(const InteractiveProcess&) = delete;
  // Reads standard output until it ends with `text` or `seconds` pass; true
  // when it does.
  bool WaitForOutput(const std::string& text, int seconds);
  // Reads standard output until it holds `text` anywhere, or `seconds` pass.
  bool WaitForOutputContaining(const std::string& text, int seconds);
  void Type(const std::string& text);
  // Closes standard input, reads the rest and waits for the end.
  ProcessResult Finish();
  // Reads the rest and waits for the end with standard input left open, so
  // that the end is the process's own doing, not an end of input.
  ProcessResult WaitForEnd();
  // Sends `signal` to the process.
  void Signal(int signal);
  // Ends the process at once, as a crash would.
  void Kill();
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_fd_ = -1;
  std::string output_;
};

// Interruptions for tests: setting `noted` stands for a signal arriving.
class TestInterrupts final : public Interrupts {
 public:
  void Defer() override { ++deferrals; }
  bool Noted() const override { return noted; }
  void EndByInterruption() override { ++ends; }

  bool noted = false;
  int deferrals = 0;
  int ends = 0;
};

// The erase job's prompt for `desktop`, as a test expects it byte for byte.
std::string ExpectedPrompt(const std::string& desktop);

bool IsRoot();

// Whether the kernel marks the root of every mount (STATX_ATTR_MOUNT_ROOT,
// Linux 5.8 and later).
bool KernelMarksMountRoots();

// Memory shared with child processes, for RunUnprivileged.
void* SharedPage(std::size_t size);
void FreeSharedPage(void* page, std::size_t size);
// Runs `body` in a child process (as nobody when the tests run as root);
// true when the child got there and finished without an exception.
bool RunInChildAsNobody(const std::function<void()>& body);

// The user and group that tests become when they need someone who is not
// the owner of a file (and not root).
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

// The errno of opening `path` for reading as the user nobody (0 when it
// opens). Needs root.
int OpenErrorAsNobody(const std::string& path);

// Runs `body` in a child process that, when the tests run as root, has
// become the user nobody first: root passes the permission checks that the
// caller wants to meet. The child reports through `Results` (a plain
// record), which lives in memory shared with it. Nothing when the child did
// not finish.
template <typename Results>
std::optional<Results> RunUnprivileged(const std::function<void(Results&)>& body) {
  void* page = SharedPage(sizeof(Results));
  if (page == nullptr) return std::nullopt;
  auto* shared = new (page) Results{};
  const bool finished = RunInChildAsNobody([&] { body(*shared); });
  const Results results = *shared;
  FreeSharedPage(page, sizeof(Results));
  if (!finished) return std::nullopt;
  return results;
}

// A tmpfs mounted on a fresh directory; unmounted at the end. Needs root.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  const TempDir& dir() const { return dir_; }
  // Remounts read-only.
  bool MakeReadOnly();

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// Every path below `root`, relative to it.
std::set<std::string> TreeContents(const fs::path& root);

// A chain of `depth` nested directories named `name` below the existing
// directory `top`, made descriptor-relative so it may pass the path length
// limit.
void MakeChain(const std::string& top, int depth, const std::string& name = "d");

// Whether this process may hold `count` more open descriptors once its soft
// limit is raised to the hard limit (as the layer does): a walk holds one per
// level.
bool DescriptorsAvailable(int count);

// Sets the local time zone for the object's life (the tests use one with
// daylight saving, where UTC would hide faults), then puts back the old one.
class LocalZone {
 public:
  explicit LocalZone(const char* zone);
  ~LocalZone();
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

// Keeps the process's current directory and puts it back at the end: the
// layer's KorSetCurrentDir really moves it.
class CurrentDirGuard {
 public:
  CurrentDirGuard();
  ~CurrentDirGuard();

 private:
  fs::path saved_;
};

}  // namespace kelvarix::testing
