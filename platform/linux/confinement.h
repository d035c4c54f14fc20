// The kernel as the last rule (Landlock, Linux 5.13 and later): once a job
// has looked up what it acts on by its own rules, the process tells the
// kernel which files it may still change, and the kernel refuses it
// everything else with EACCES, whatever a flaw in those rules or a memory
// fault would lead it to. Best effort: every right the running kernel's
// Landlock knows is handled (its ABI is asked at run time); where there is
// none (ENOSYS, or EOPNOTSUPP when it is off at boot), the process goes on
// as it was, and nothing is said.
//
// What each ABI adds: 1 the file system's rights, 2 links and renames
// between directories, 3 truncation, 4 TCP bind and connect, 5 ioctl on
// devices, 6 signals to other processes and abstract Unix sockets.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvarix {

// What a confined process may still do beneath one place (or to one file).
enum class Allowed : std::uint32_t {
  kRead = 1 << 0,             // read files
  kList = 1 << 1,             // open and list directories
  kWrite = 1 << 2,            // write files
  kTruncate = 1 << 3,         // truncate files
  kMakeFile = 1 << 4,         // make regular files
  kRemoveFile = 1 << 5,       // remove files (and links, FIFOs: any entry that is no directory)
  kRemoveDirectory = 1 << 6,  // remove empty directories
};
constexpr Allowed operator|(Allowed a, Allowed b) {
  return static_cast<Allowed>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool Has(Allowed set, Allowed one) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(one)) != 0;
}

// `place` is a descriptor of a directory (what it allows holds beneath it,
// the directory itself included) or of one file (only what acts on files
// counts there).
struct Allowance {
  int place = -1;
  Allowed allowed = Allowed::kRead;
};

// The Landlock ABI of the running kernel; 0 where it has none.
int LandlockAbi();

// Restricts this process, for good, to `allowances`: it may no longer
// execute, make devices, FIFOs, sockets or symbolic links, bind or connect
// TCP sockets, signal other processes or reach abstract sockets, as far as
// the kernel's ABI tells; and it sets PR_SET_NO_NEW_PRIVS, which Landlock
// needs. The ABI used (0: nothing was restricted, the kernel has no
// Landlock or refused a step; the process goes on unrestricted).
int ConfineTo(const std::vector<Allowance>& allowances);

}  // namespace kelvarix
