// Sharing against the opens and locks of other programs, which declare no
// sharing of their own: whole-file locks (flock, POSIX), opens (kernel
// leases where they answer, else a scan of /proc).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux/lock_markers.h"
#include "platform/linux/sharing.h"

namespace kelvarix {

namespace {

constexpr int kFlockAttempts = 3;
// About 10 ms in all: a probe's lease lasts microseconds.
constexpr int kLeaseBreakAttempts = 40;

// ---- Whole-file locks of other programs ----

// An exclusive flock denies reading and writing; a shared one denies
// writing. The probe's own lock lasts microseconds, so a probe that fails is
// repeated before a conflict is believed: another layer open may be probing.
bool FlockDenies(int fd, bool write) {
  for (int attempt = 0; attempt < kFlockAttempts; ++attempt) {
    const int operation = (write ? LOCK_EX : LOCK_SH) | LOCK_NB;
    if (flock(fd, operation) == 0) {
      flock(fd, LOCK_UN);
      return false;
    }
    if (errno != EWOULDBLOCK) return false;  // no flock on this file system
    BackOff(100, 400);
  }
  return true;
}

// A POSIX or open-file-description lock over the whole file: a write lock
// denies reading and writing, a read lock denies writing.
bool WholeFileLockDenies(int fd, bool write) {
  struct flock found = OneByte(F_WRLCK, kWholeFileProbe);
  if (fcntl(fd, F_OFD_GETLK, &found) != 0 || found.l_type == F_UNLCK) return false;
  return found.l_type == F_WRLCK || write;
}

// ---- Opens of other programs ----

// Takes a lease of `type` and drops it at once; 0 when it was granted, else
// the error. SIGIO is ignored (PrepareProcess), so a lease break cannot kill us.
int TryLease(int fd, int type) {
  if (fcntl(fd, F_SETLEASE, type) != 0) return errno;
  fcntl(fd, F_SETLEASE, F_UNLCK);
  return 0;
}

struct Identity {
  dev_t device;
  ino_t inode;
};

struct Use {
  bool reads = false;
  bool writes = false;
};

bool Conflicts(const Use& use, const SharingRequest& request) {
  return (request.denyRead && use.reads) || (request.denyWrite && use.writes);
}

// How another process's descriptor uses the file, from its fdinfo flags.
Use UseOfDescriptor(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  std::string key;
  while (in >> key) {
    if (key != "flags:") continue;
    unsigned long flags = 0;
    in >> std::oct >> flags;
    // A path descriptor reaches the file but reads and writes nothing.
    if ((flags & O_PATH) != 0) return {false, false};
    const unsigned long access = flags & O_ACCMODE;
    return {access != O_WRONLY, access != O_RDONLY};
  }
  return {true, false};
}

// Whether a process's open descriptors of the file conflict. `skipFd` is the
// caller's own new descriptor.
bool DescriptorsConflict(const std::string& pid, const Identity& file, int skipFd,
                         const SharingRequest& request) {
  const std::string fdDir = "/proc/" + pid + "/fd";
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) return false;  // another user's process: Linux will not tell
  bool conflict = false;
  const bool self = pid == std::to_string(getpid());
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (self && std::atoi(entry->d_name) == skipFd) continue;
    struct stat st;
    const std::string link = fdDir + "/" + entry->d_name;
    if (stat(link.c_str(), &st) != 0 || st.st_dev != file.device || st.st_ino != file.inode) {
      continue;
    }
    if (Conflicts(UseOfDescriptor("/proc/" + pid + "/fdinfo/" + entry->d_name), request)) {
      conflict = true;
      break;
    }
  }
  closedir(dir);
  return conflict;
}

// Whether a process maps the file: a running program maps its executable.
// A shared writable mapping writes; every other mapping reads.
bool MappingsConflict(const std::string& pid, const Identity& file, const SharingRequest& request) {
  std::ifstream maps("/proc/" + pid + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long inode = 0;
    if (!(fields >> range >> perms >> offset >> device >> inode) || inode != file.inode) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2 ||
        makedev(major, minor) != file.device) {
      continue;
    }
    const Use use{true, perms.size() > 3 && perms[1] == 'w' && perms[3] == 's'};
    if (Conflicts(use, request)) return true;
  }
  return false;
}

// The fallback where no lease answers: every process's descriptors and
// mappings. Costly on a large machine, so it runs only when needed.
bool ScanProcesses(int fd, const SharingRequest& request) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const Identity file{st.st_dev, st.st_ino};
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool conflict = false;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string pid = entry->d_name;
    if (DescriptorsConflict(pid, file, fd, request) || MappingsConflict(pid, file, request)) {
      conflict = true;
      break;
    }
  }
  closedir(proc);
  return conflict;
}

// Opens of other programs count as deny-none with the access they have, so
// they matter only to a request that denies something.
bool ForeignOpensConflict(int fd, const SharingRequest& request) {
  if (!request.denyRead && !request.denyWrite) return false;
  // A write lease is granted only while no other descriptor has the file open.
  const int whole = TryLease(fd, F_WRLCK);
  if (whole == 0) return false;
  if (whole == EAGAIN && request.denyRead && request.denyWrite) return true;
  // A read lease is refused while anyone has the file open for writing.
  if (whole == EAGAIN && !request.denyRead && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    const int writers = TryLease(fd, F_RDLCK);
    if (writers == 0) return false;
    if (writers == EAGAIN) return true;
  }
  return ScanProcesses(fd, request);
}

}  // namespace

KorRc CheckForeignUse(int fd, const SharingRequest& request) {
  const bool denied = FlockDenies(fd, request.write) || WholeFileLockDenies(fd, request.write) ||
                      ForeignOpensConflict(fd, request);
  return denied ? kErrorSharingViolation : kNoError;
}

int OpenPastLeaseBreaks(int directory, const std::string& name, int flags) {
  for (int attempt = 1;; ++attempt) {
    const int fd = openat(directory, name.c_str(), flags);
    if (fd >= 0 || errno != EWOULDBLOCK || attempt == kLeaseBreakAttempts) return fd;
    BackOff(100, 400);
  }
}

}  // namespace kelvarix
