// Helpers for the tests that exist on Linux only: extended attributes,
// kernel features, other users, tmpfs mounts, deep chains, time zones.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace kelvarix::testing {

// The user.DOSATTRIB value of a file, or "" when it has none.
std::string DosAttrib(const std::string& path);
void SetDosAttrib(const std::string& path, const std::string& value);
// The text part of that value, up to its NUL: all of it that Wine reads.
std::string DosText(const std::string& path);

// A POSIX access control list as the kernel keeps it in the extended
// attribute system.posix_acl_access: a version, then its entries, each a
// tag, permissions (4 read, 2 write, 1 execute) and, for a named user or
// group, its id. Entries in the kernel's order: by tag, then by id.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id;
};
inline constexpr std::uint16_t kAclOwner = 0x01, kAclUser = 0x02, kAclOwningGroup = 0x04,
                               kAclGroup = 0x08, kAclMask = 0x10, kAclOthers = 0x20;
inline constexpr std::uint32_t kAclNoId = 0xFFFFFFFF;
std::string AclOf(std::initializer_list<AclEntry> entries);
inline constexpr const char* kAccessAcl = "system.posix_acl_access";
inline constexpr const char* kDefaultAcl = "system.posix_acl_default";

// Every extended attribute of `path` (not followed if a link) but
// user.DOSATTRIB, by name. SetExtendedAttribute throws the errno where it
// cannot set one.
std::map<std::string, std::string> ExtendedAttributesOf(const std::string& path);
void SetExtendedAttribute(const std::string& path, const std::string& name,
                          const std::string& value);

// Whether the kernel marks the root of every mount (STATX_ATTR_MOUNT_ROOT,
// Linux 5.8 and later).
bool KernelMarksMountRoots();

// Memory shared with child processes, for RunUnprivileged.
void* SharedPage(std::size_t size);
void FreeSharedPage(void* page, std::size_t size);
// Runs `body` in a child process (as nobody when the tests run as root);
// true when the child got there and finished without an exception.
bool RunInChildAsNobody(const std::function<void()>& body);
// The same as the user `user` of group `group` (root only).
bool RunInChildAs(uid_t user, gid_t group, const std::function<void()>& body);

// The user and group that tests become when they need someone who is not
// the owner of a file (and not root).
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;
// A second such user, for what one user does to another's files: ids that
// no account of a test machine uses.
inline constexpr uid_t kOtherUser = 12345;
inline constexpr gid_t kOtherGroup = 12345;

// The errno of opening `path` for reading as the user nobody, or as `user`
// of group `group` (0 when it opens). Needs root.
int OpenErrorAsNobody(const std::string& path);
int OpenErrorAs(uid_t user, gid_t group, const std::string& path);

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

// How a loop device and its file system are made: the device's logical
// sector size (0: the default, 512), and what mkfs is told besides
// ({"-b", "1024"}: ext4 of 1 KiB blocks).
struct LoopSetup {
  int sectorSize = 0;
  std::vector<std::string> mkfsArguments;
};

// A file system of `type` ("xfs", "btrfs", "ext4") made on a loop device
// (an image file of `megabytes` MiB, sparse) and mounted on a fresh
// directory; unmounted and its device let go at the end. Needs root and the
// type's mkfs: `why()` says why not otherwise.
class LoopMount {
 public:
  LoopMount(const std::string& type, int megabytes, const LoopSetup& setup = {});
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  bool mounted() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  std::string operator/(const std::string& name) const { return dir_ / ("mounted/" + name); }
  // The bytes read from the device since it was made, as the kernel counts
  // them (/sys/block/loopN/stat, in sectors of 512 bytes).
  std::uint64_t BytesRead() const;

 private:
  TempDir dir_;
  std::string device_;  // /dev/loopN
  std::string why_;
};

// A process whose standard error is a terminal (a pseudo-terminal opened
// here, as a person's would be) or, without `terminal`, a pipe; standard
// output a pipe, standard input `input`. `whileRunning`, if given, runs once
// the process has started, with its process id. The result's `errors` is
// everything that reached standard error.
ProcessResult RunOnATerminal(const std::vector<std::string>& argv, const std::string& input = {},
                             const std::function<void(pid_t)>& whileRunning = {},
                             bool terminal = true);

// A process whose standard output and standard error are one pseudo-terminal,
// as a person's terminal is; standard input `input`. The result's `output`
// is everything the terminal received, in order, byte for byte (the
// terminal's output processing is off: a line feed stays a line feed).
ProcessResult RunAtATerminal(const std::vector<std::string>& argv, const std::string& input = {});

// In a child just forked, before it runs a program: the signals tests send
// to end a program at their default action and none blocked, as every
// program these helpers start gets them, whatever the test process got.
void StartWithDefaultInterruptions();

// What a terminal shows at the end of `written`: carriage returns and
// backspaces move back on the line as a terminal does, so a line that was
// drawn and then blanked out shows as blanks.
std::string ScreenOf(const std::string& written);

// A chain of `depth` nested directories named `name` below the existing
// directory `top`, made descriptor-relative so it may pass the path length
// limit.
void MakeChain(const std::string& top, int depth, const std::string& name = "d");

// Whether this process may hold `count` more open descriptors once its soft
// limit is raised to the hard limit (as the layer does): a walk holds one per
// level.
bool DescriptorsAvailable(int count);

// The moment a program is about to make a system call: its number (SYS_
// of <sys/syscall.h>) and its arguments.
struct SystemCall {
  pid_t process = -1;
  long number = -1;
  std::uint64_t arguments[6] = {};
  // The text that argument `n` points to in the process (a path).
  std::string TextAt(int n) const;
};

// Runs `argv` (standard input `input`; standard output and error read to the
// end) and holds the process, stopped, just before the `nth` of its system
// calls for which `isTheMoment` is true: `atThatMoment` then runs with its
// process id (a signal sent then arrives as the call is made), and the
// process goes on, no longer watched, to its end. `*stopped` says whether that
// moment came. With `outputFile`, standard output is that file (made anew),
// and the result's output what it holds at the end. With
// `errorsOnATerminal`, standard error is a pseudo-terminal, as a person's
// would be (RunOnATerminal), and the result's errors what it received.
ProcessResult RunStoppedAtSystemCall(const std::vector<std::string>& argv, const std::string& input,
                                     const std::function<bool(const SystemCall&)>& isTheMoment,
                                     int nth, const std::function<void(pid_t)>& atThatMoment,
                                     bool* stopped, const std::string& outputFile = {},
                                     bool errorsOnATerminal = false);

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

}  // namespace kelvarix::testing
