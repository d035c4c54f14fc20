// Helpers shared by the tests on every platform: temporary directories,
// files with the attributes and times the host keeps natively, processes,
// and the platform's own services layer. Linux-only helpers (mounts, other
// users, extended attributes) are in test_support_linux.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/interrupts.h"
#include "platform/kor_types.h"
#if defined(_WIN32)
#include "platform/windows/windows_services.h"
#else
#include "platform/linux/linux_services.h"
#endif

namespace kelvarix {
// A service's code as tests print it: the number.
inline std::ostream& operator<<(std::ostream& os, KorRc rc) {
  return os << CodeOf(rc);
}
}  // namespace kelvarix

namespace kelvarix::testing {

namespace fs = std::filesystem;

// The platform's own services layer, and one whose relative paths resolve
// in `directory` and, on Linux, drive paths in `driveRoot` (`directory`
// where it is empty). On Linux, where the environment has
// KELVARIX_TEST_WITHOUT_PROC, the layer acts as where /proc is not mounted:
// the suites of the jobs run both ways (tests/CMakeLists.txt).
#if defined(_WIN32)
using HostServices = WindowsServices;
#else
using HostServices = LinuxServices;
#endif
std::unique_ptr<HostServices> MakeHost(const std::string& directory,
                                       const std::string& driveRoot = {});

// A fresh directory under the temporary directory, removed with everything
// in it at the end.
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

#if defined(_WIN32)
// Runs `argv` as RunProcess does, with nothing on standard input and
// standard error on `errors` (an inheritable handle: a file, a console's
// screen buffer), or read into the result where that is null.
// `whileRunning` gets the process's main thread (a HANDLE) while it runs,
// so that a test may suspend it.
ProcessResult RunWithStandardError(const std::vector<std::string>& argv, void* errors,
                                   const std::function<void(void*)>& whileRunning = {});
#endif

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
#if !defined(_WIN32)
  // Sends `signal` to the process.
  void Signal(int signal);
#endif
  // Ends the process at once, as a crash would.
  void Kill();
  const std::string& output() const {
    return output_;
  }

 private:
  struct Handles;  // the host's own handles of the process and its pipes
  std::unique_ptr<Handles> handles_;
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

// The path of a program built with the tests, as the build names it
// (KELVARIX_BINARY): on Linux an absolute path; on Windows a path relative to
// the test program's own folder, since the build tree's paths are those of
// the host that cross-compiled it.
std::string ProgramPath(const char* built);

inline constexpr bool kWindows =
#if defined(_WIN32)
    true;
#else
    false;
#endif

// The running system's version in the internal form the erase job compares,
// read without the layer.
std::string RunningVersionText();

// A turn at the system's drive C: on Windows, where the tests of one machine
// make and remove the real C:\ZYL\TARNHUB.EXE: tests that do take turns
// (they run in parallel). On Linux nothing: each test has a drive of its own.
class ShellDriveTurn {
 public:
  ShellDriveTurn();
  ~ShellDriveTurn();
  ShellDriveTurn(const ShellDriveTurn&) = delete;
  ShellDriveTurn& operator=(const ShellDriveTurn&) = delete;

 private:
  void* lock_ = nullptr;
};

// Root on Linux; never on Windows, where the tests run as an ordinary user.
bool IsRoot();

// The attribute word (read-only, hidden, system, archive, directory) as the
// host keeps it natively: on Linux the owner's write bit and user.DOSATTRIB,
// on Windows the file's own attributes.
std::uint32_t AttributesOf(const std::string& path);
void SetAttributesOf(const std::string& path, std::uint32_t attributes);

// A file's last-access and last-write times, to the host's precision.
struct FileTimes {
  ExactTime accessed;
  ExactTime written;
  bool operator==(const FileTimes& o) const {
    return accessed.seconds == o.accessed.seconds &&
           accessed.nanoseconds == o.accessed.nanoseconds && written.seconds == o.written.seconds &&
           written.nanoseconds == o.written.nanoseconds;
  }
};
FileTimes TimesOf(const std::string& path);
void SetTimesOf(const std::string& path, const FileTimes& times);

// Whether the tests run under Wine, which differs from Windows in a few
// places (docs/windows-layer.md says where and how the tests allow for it).
bool UnderWine();

// Every path below `root`, relative to it.
std::set<std::string> TreeContents(const fs::path& root);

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
