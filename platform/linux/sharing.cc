#include "platform/linux/sharing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/linux/lock_markers.h"

namespace kelvarix {

// ---- Sharing ----

namespace {

constexpr int kRecordAttempts = 6;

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
  lock.l_len = kMarkerSpan;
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

SharingRequest SharingOfMode(OpenMode mode) {
  SharingRequest request;
  request.read = mode.access != Access::kWriteOnly;
  request.write = mode.access != Access::kReadOnly;
  switch (mode.sharing) {
    case Sharing::kDenyReadWrite: request.denyRead = request.denyWrite = true; break;
    case Sharing::kDenyWrite: request.denyWrite = true; break;
    case Sharing::kDenyRead: request.denyRead = true; break;
    case Sharing::kDenyNone: break;
  }
  return request;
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

// ---- Waiting out another instance ----

void BackOff(int minMicroseconds, int maxMicroseconds) {
  // Seeded anew from the clock and the process at every wait: a generator
  // kept from before a fork would back parent and child off in lockstep.
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::minstd_rand random(static_cast<unsigned>(now.tv_nsec) ^
                          (static_cast<unsigned>(getpid()) << 12));
  std::uniform_int_distribution<int> wait(minMicroseconds, maxMicroseconds);
  usleep(static_cast<useconds_t>(wait(random)));
}

}  // namespace kelvarix
