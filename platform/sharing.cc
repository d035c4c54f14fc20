#include "platform/sharing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace kelvarix {

namespace {

// Marker bytes, spaced so that one owner's locks never touch and merge. Each
// open made through the layer holds a shared lock on the markers that
// describe it.
constexpr off_t kMarkerBase = 0x7FFFFF0000000000;
constexpr off_t kReadMarker = kMarkerBase;
constexpr off_t kWriteMarker = kMarkerBase + 2;
constexpr off_t kDenyReadMarker = kMarkerBase + 4;
constexpr off_t kDenyWriteMarker = kMarkerBase + 6;
// Below the markers: only a foreign lock that reaches to the end of the file
// (a whole-file lock) covers this byte.
constexpr off_t kWholeFileProbe = kMarkerBase - 16;

constexpr int kRecordAttempts = 6;
constexpr int kFlockAttempts = 3;
// About 10 ms in all: a probe's lease lasts microseconds.
constexpr int kLeaseBreakAttempts = 40;

struct flock OneByte(short type, off_t start) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  return lock;
}

// Waits a random moment, so that two opens that saw each other's records do
// not meet again.
void BackOff(int minMicroseconds, int maxMicroseconds) {
  static std::minstd_rand random(static_cast<unsigned>(getpid()) ^
                                 static_cast<unsigned>(std::time(nullptr)));
  std::uniform_int_distribution<int> wait(minMicroseconds, maxMicroseconds);
  usleep(static_cast<useconds_t>(wait(random)));
}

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
// the error. SIGIO is ignored by the layer, so a lease break cannot kill us.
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

// ---- Opens made through the layer ----

enum class Taken { kAll, kConflict, kUnsupported };

Taken TakeMarkers(int fd, const SharingRequest& request) {
  const std::pair<bool, off_t> markers[] = {{request.read, kReadMarker},
                                            {request.write, kWriteMarker},
                                            {request.denyRead, kDenyReadMarker},
                                            {request.denyWrite, kDenyWriteMarker}};
  for (const auto& [wanted, marker] : markers) {
    if (!wanted) continue;
    struct flock lock = OneByte(F_RDLCK, marker);
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) continue;
    // A foreign write lock over the whole file covers the markers.
    if (errno == EAGAIN || errno == EACCES) return Taken::kConflict;
    return Taken::kUnsupported;
  }
  return Taken::kAll;
}

void DropMarkers(int fd) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kMarkerBase;
  lock.l_len = 8;
  fcntl(fd, F_OFD_SETLK, &lock);
}

// Open-file-description locks on exactly `marker` in /proc/locks: needed
// only where a foreign whole-file lock hides the markers from a query.
int MarkersInProcLocks(int fd, off_t marker) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  int count = 0;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, where, start, end;
    if (!(fields >> id >> kind >> mode >> access >> pid >> where >> start >> end)) continue;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    if (kind != "OFDLCK" || std::sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3) {
      continue;
    }
    if (inode == st.st_ino && makedev(major, minor) == st.st_dev &&
        start == std::to_string(marker) && end == start) {
      ++count;
    }
  }
  return count;
}

// Whether another open holds `marker`. `ownRecord` says whether this open
// holds it too (a query does not report the asker's own locks).
bool OthersHold(int fd, off_t marker, bool ownRecord) {
  struct flock found = OneByte(F_WRLCK, marker);
  if (fcntl(fd, F_OFD_GETLK, &found) != 0 || found.l_type == F_UNLCK) return false;
  if (found.l_start == marker && found.l_len == 1) return true;
  return MarkersInProcLocks(fd, marker) > (ownRecord ? 1 : 0);
}

bool RecordsConflict(int fd, const SharingRequest& r) {
  return (r.read && OthersHold(fd, kDenyReadMarker, r.denyRead)) ||
         (r.write && OthersHold(fd, kDenyWriteMarker, r.denyWrite)) ||
         (r.denyRead && OthersHold(fd, kReadMarker, r.read)) ||
         (r.denyWrite && OthersHold(fd, kWriteMarker, r.write));
}

}  // namespace

SharingRequest SharingOfMode(std::uint32_t mode) {
  SharingRequest request;
  const std::uint32_t access = mode & kAccessMask;
  request.read = access != kAccessWriteOnly;
  request.write = access != kAccessReadOnly;
  switch (mode & kSharingMask) {
    case kDenyReadWrite: request.denyRead = request.denyWrite = true; break;
    case kDenyWrite: request.denyWrite = true; break;
    case kDenyRead: request.denyRead = true; break;
    default: break;
  }
  return request;
}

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

KorRc RecordSharing(int recordFd, const SharingRequest& request) {
  for (int attempt = 0; attempt < kRecordAttempts; ++attempt) {
    const Taken taken = TakeMarkers(recordFd, request);
    // A file system without locks keeps no record: nothing to check against.
    if (taken == Taken::kUnsupported) {
      DropMarkers(recordFd);
      return kNoError;
    }
    if (taken == Taken::kAll && !RecordsConflict(recordFd, request)) return kNoError;
    DropMarkers(recordFd);
    BackOff(200, 2000);
  }
  return kErrorSharingViolation;
}

}  // namespace kelvarix
