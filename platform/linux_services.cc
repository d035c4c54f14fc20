#include "platform/linux_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos_attributes.h"
#include "platform/fat_time.h"
#include "platform/host_errors.h"
#include "platform/host_paths.h"
#include "platform/sharing.h"

namespace kelvarix {

namespace {

constexpr std::uint32_t kStoredAttributes = kAttrHidden | kAttrSystem | kAttrArchive;
constexpr std::uint32_t kMayHaveAttributes = kAttrHidden | kAttrSystem | kAttrDirectory;
constexpr std::uint32_t kBootDriveC = 3;
constexpr unsigned kStatxWanted = STATX_BASIC_STATS | STATX_BTIME;

KorRc LastError() {
  return CodeOfHostError(errno);
}

std::string ProcPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

std::uint32_t Clamp32(std::uint64_t value) {
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

// The DOS bits in the `size` bytes of a user.DOSATTRIB value; 0 where the
// read found none (size < 0: no value, or no extended attributes at all).
std::uint32_t DosBitsOfValue(const char* value, ssize_t size) {
  if (size <= 0) return 0;
  const auto word = ParseDosAttrib(std::string_view(value, static_cast<std::size_t>(size)));
  return word ? (*word & kStoredAttributes) : 0;
}

// The DOS bits kept in user.DOSATTRIB of the entry `name` of the open
// directory `directory`; a listed link is not followed and has none of its
// own. Linux 6.13 reads it relative to the directory at once; older kernels
// go through the directory's /proc link, which costs a path walk per entry.
std::uint32_t StoredDosBits(int directory, const std::string& name) {
  char value[128];
#if defined(__x86_64__)
  static bool noGetxattrat = false;
  if (!noGetxattrat) {
    constexpr long kGetxattrat = 464;
    struct {
      std::uint64_t value;
      std::uint32_t size;
      std::uint32_t flags;
    } args = {reinterpret_cast<std::uintptr_t>(value), sizeof value, 0};
    const long size = syscall(kGetxattrat, directory, name.c_str(), AT_SYMLINK_NOFOLLOW,
                              kDosAttribName, &args, sizeof args);
    if (size >= 0 || errno != ENOSYS) return DosBitsOfValue(value, size);
    noGetxattrat = true;
  }
#endif
  const std::string path = ProcPath(directory) + "/" + name;
  return DosBitsOfValue(value, lgetxattr(path.c_str(), kDosAttribName, value, sizeof value));
}

// Writes the DOS bits, or removes the attribute when there are none. A file
// system without extended attributes drops them without an error.
KorRc WriteDosBits(const std::string& path, std::uint32_t bits) {
  int rc = 0;
  if (bits == 0) {
    rc = removexattr(path.c_str(), kDosAttribName);
    if (rc != 0 && errno == ENODATA) rc = 0;
  } else {
    const std::string value = FormatDosAttrib(bits);
    rc = setxattr(path.c_str(), kDosAttribName, value.data(), value.size(), 0);
  }
  if (rc != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) rc = 0;
  return rc == 0 ? kNoError : LastError();
}

struct HostTimes {
  struct statx_timestamp created, accessed, written;
};

HostTimes TimesOf(const struct statx& sx) {
  const bool haveBirth = (sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec != 0;
  return {haveBirth ? sx.stx_btime : sx.stx_mtime, sx.stx_atime, sx.stx_mtime};
}

std::uint32_t ModeAttributes(std::uint32_t mode) {
  std::uint32_t attributes = 0;
  if (S_ISDIR(mode)) attributes |= kAttrDirectory;
  if ((mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
  return attributes;
}

template <typename Record>
void FillDates(const struct statx& sx, Record* record) {
  const HostTimes t = TimesOf(sx);
  const PackedTime created = PackLocalTime(t.created.tv_sec);
  const PackedTime accessed = PackLocalTime(t.accessed.tv_sec);
  const PackedTime written = PackLocalTime(t.written.tv_sec);
  record->creationDate = created.date;
  record->creationTime = created.time;
  record->lastAccessDate = accessed.date;
  record->lastAccessTime = accessed.time;
  record->lastWriteDate = written.date;
  record->lastWriteTime = written.time;
  record->size = Clamp32(sx.stx_size);
  record->allocatedSize = Clamp32(sx.stx_blocks * 512);
}

void FillStamp(const struct statx& sx, FileStatus* status) {
  HostStamp& h = status->host;
  h.valid = true;
  h.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  h.inode = sx.stx_ino;
  h.accessSeconds = sx.stx_atime.tv_sec;
  h.accessNanoseconds = sx.stx_atime.tv_nsec;
  h.writeSeconds = sx.stx_mtime.tv_sec;
  h.writeNanoseconds = sx.stx_mtime.tv_nsec;
  h.mode = sx.stx_mode;
  h.owner = sx.stx_uid;
  h.group = sx.stx_gid;
  const std::uint16_t packed[6] = {status->creationDate,   status->creationTime,
                                   status->lastAccessDate, status->lastAccessTime,
                                   status->lastWriteDate,  status->lastWriteTime};
  std::copy(std::begin(packed), std::end(packed), std::begin(h.packed));
}

// Whether the record's dates and times are still those the layer filled in.
bool DatesUnchanged(const FileStatus& s) {
  const std::uint16_t now[6] = {s.creationDate,   s.creationTime,  s.lastAccessDate,
                                s.lastAccessTime, s.lastWriteDate, s.lastWriteTime};
  return s.host.valid && std::equal(std::begin(now), std::end(now), std::begin(s.host.packed));
}

struct timespec PackedToTimespec(std::uint16_t date, std::uint16_t time) {
  if (date == 0 && time == 0) return {0, UTIME_OMIT};
  return {static_cast<time_t>(UnpackLocalTime({date, time})), 0};
}

// The permission bits that a record gives `target`: those of the file it was
// queried from while its dates are unchanged, else the target's own; the
// owner's write bit follows the read-only attribute. Set-id bits are kept
// only where the target has the same owner or group.
mode_t ModeToApply(const FileStatus& s, const struct stat& target) {
  const bool exact = DatesUnchanged(s);
  mode_t mode = (exact ? s.host.mode : target.st_mode) & 07777;
  if (exact && target.st_uid != s.host.owner) mode &= ~static_cast<mode_t>(S_ISUID);
  if (exact && target.st_gid != s.host.group) mode &= ~static_cast<mode_t>(S_ISGID);
  if ((s.attributes & kAttrReadOnly) != 0) return mode & ~static_cast<mode_t>(0222);
  return mode | S_IWUSR;
}

bool SameInstant(const struct timespec& wanted, const struct timespec& current) {
  return wanted.tv_sec == current.tv_sec && wanted.tv_nsec == current.tv_nsec;
}

// Sets the times that differ from the file's own (`st`); setting explicit
// times needs the owner, so nothing is asked where nothing changes.
KorRc ApplyTimes(const std::string& proc, const FileStatus& s, const struct stat& st) {
  struct timespec times[2];
  if (DatesUnchanged(s)) {
    times[0] = {static_cast<time_t>(s.host.accessSeconds), s.host.accessNanoseconds};
    times[1] = {static_cast<time_t>(s.host.writeSeconds), s.host.writeNanoseconds};
  } else {
    times[0] = PackedToTimespec(s.lastAccessDate, s.lastAccessTime);
    times[1] = PackedToTimespec(s.lastWriteDate, s.lastWriteTime);
  }
  if (SameInstant(times[0], st.st_atim)) times[0].tv_nsec = UTIME_OMIT;
  if (SameInstant(times[1], st.st_mtim)) times[1].tv_nsec = UTIME_OMIT;
  if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return kNoError;
  return utimensat(AT_FDCWD, proc.c_str(), times, 0) == 0 ? kNoError : LastError();
}

// Whether user.DOSATTRIB of `proc` already holds exactly what writing `bits`
// would leave there (no attribute at all for none).
bool DosBitsStored(const std::string& proc, std::uint32_t bits) {
  char value[128];
  const ssize_t size = getxattr(proc.c_str(), kDosAttribName, value, sizeof value);
  if (bits == 0) return size < 0;
  return size > 0 &&
         std::string_view(value, static_cast<std::size_t>(size)) == FormatDosAttrib(bits);
}

// Gives the file behind the path descriptor `fd` the record's attributes,
// permission bits and times. Only what changes is written, so that a user
// who may write a file but does not own it can still clear its attributes
// when there is nothing to clear. The extended attribute needs the owner's
// write permission: a read-only file is made writable for that moment.
KorRc ApplyStatus(int fd, const FileStatus& s) {
  struct stat st;
  if (fstat(fd, &st) != 0) return LastError();
  if (S_ISLNK(st.st_mode)) return kErrorAccessDenied;
  const std::string proc = ProcPath(fd);
  const mode_t original = st.st_mode & 07777;
  mode_t current = original;
  const std::uint32_t bits = s.attributes & kStoredAttributes;
  if (!DosBitsStored(proc, bits)) {
    if ((current & S_IWUSR) == 0) {
      if (chmod(proc.c_str(), current | S_IWUSR) != 0) return LastError();
      current |= S_IWUSR;
    }
    const KorRc rc = WriteDosBits(proc, bits);
    if (rc != kNoError) {
      // Best effort: the file keeps the bits it had; the failure decides.
      if (current != original) (void)chmod(proc.c_str(), original);
      return rc;
    }
  }
  const mode_t mode = ModeToApply(s, st);
  if (mode != current && chmod(proc.c_str(), mode) != 0) return LastError();
  return ApplyTimes(proc, s, st);
}

bool MatchesPattern(const std::string& wildcard, const std::string& name) {
  if (wildcard == "*.*" || wildcard == "*") return true;
  return fnmatch(wildcard.c_str(), name.c_str(), 0) == 0;
}

// The names of a directory's entries, without "." and "..", in byte order.
KorRc ListNames(int directory, const std::string& wildcard, std::vector<std::string>* names) {
  const int copy = dup(directory);
  if (copy < 0) return LastError();
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    const KorRc rc = LastError();
    close(copy);
    return rc;
  }
  errno = 0;
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && MatchesPattern(wildcard, name)) names->push_back(name);
  }
  const KorRc rc = errno == 0 ? kNoError : LastError();
  closedir(dir);
  std::sort(names->begin(), names->end());
  return rc;
}

// Describes one listed name; false when it has vanished since the listing.
bool DescribeEntry(int directory, const std::string& name, FindEntry* entry) {
  struct statx sx;
  if (statx(directory, name.c_str(), AT_SYMLINK_NOFOLLOW, kStatxWanted, &sx) != 0) return false;
  *entry = FindEntry{};
  FillDates(sx, entry);
  // A link is listed as a file, whatever it points to.
  entry->attributes = S_ISLNK(sx.stx_mode) ? 0 : ModeAttributes(sx.stx_mode);
  const bool dots = name == "." || name == "..";
  if (!dots && !S_ISLNK(sx.stx_mode)) {
    entry->attributes |= StoredDosBits(directory, name);
  }
  if (!dots && name.front() == '.') entry->attributes |= kAttrHidden;
  entry->nameLength = static_cast<std::uint8_t>(name.size());
  std::memcpy(entry->name, name.c_str(), name.size() + 1);
  return true;
}

// Whether the directory `fd` (whose status is `dir`) is the root of a mount.
// The kernel tells since Linux 5.8, bind mounts of a directory within one
// file system included; before, only a change of device to the parent shows
// one.
bool IsMountRoot(int fd, const struct stat& dir) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, 0, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat parent;
  if (fstatat(fd, "..", &parent, 0) != 0) return false;
  return parent.st_dev != dir.st_dev || parent.st_ino == dir.st_ino;
}

int OpenFlagsForAccess(std::uint32_t mode) {
  switch (mode & kAccessMask) {
    case kAccessReadOnly: return O_RDONLY;
    case kAccessWriteOnly: return O_WRONLY;
    default: return O_RDWR;
  }
}

}  // namespace

LinuxServices::LinuxServices(const std::string& driveRoot, const std::string& startDirectory) {
  driveRoot_ = open(driveRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  startDirectory_ = open(startDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The sharing checks take kernel leases for an instant; a lease break
  // arriving in that instant must not end the process.
  signal(SIGIO, SIG_IGN);
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

LinuxServices::~LinuxServices() {
  for (const auto& [handle, file] : files_) {
    if (file.recordFd >= 0 && file.recordFd != file.fd) close(file.recordFd);
    close(file.fd);
  }
  for (const auto& [handle, search] : searches_) close(search.fd);
  for (void* block : blocks_) std::free(block);
  if (driveRoot_ >= 0) close(driveRoot_);
  if (startDirectory_ >= 0) close(startDirectory_);
}

// ---- Paths ----

LinuxServices::Location LinuxServices::Locate(const std::string& path) const {
  return LocateWithin(path, searchTexts_.Find(path));
}

// `within`: the open search whose directory text `path` begins with, if any.
LinuxServices::Location LinuxServices::LocateWithin(const std::string& path,
                                                    const std::optional<TextMatch>& within) const {
  if (within) return {searches_.at(within->search).fd, path.substr(within->separator + 1), true};
  HostPath host = TranslatePath(path);
  switch (host.anchor) {
    case PathAnchor::kNoFile: return {startDirectory_, "", false};
    case PathAnchor::kDriveRoot: return {driveRoot_, std::move(host.path), false};
    case PathAnchor::kHostAbsolute: return {AT_FDCWD, std::move(host.path), false};
    case PathAnchor::kStartDirectory: return {startDirectory_, std::move(host.path), false};
  }
  return {startDirectory_, "", false};
}

bool LinuxServices::ParentExists(const Location& location) const {
  std::string_view name = location.name;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return true;
  const std::string parent = slash == 0 ? "/" : std::string(name.substr(0, slash));
  struct stat st;
  return fstatat(location.directory, parent.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

KorRc LinuxServices::MissingCode(const Location& location, KorRc whenParentExists) const {
  return ParentExists(location) ? whenParentExists : kErrorPathNotFound;
}

// A drive root, the host root, and every other place where a file system (or
// a bind-mounted part of one) begins.
bool LinuxServices::IsRootDirectory(int fd) const {
  struct stat dir, root;
  if (fstat(fd, &dir) != 0) return false;
  const bool isDriveRoot =
      fstat(driveRoot_, &root) == 0 && root.st_dev == dir.st_dev && root.st_ino == dir.st_ino;
  return isDriveRoot || IsMountRoot(fd, dir);
}

// ---- Files ----

// Opens an existing regular file; kErrorFileNotFound when it is missing.
KorRc LinuxServices::OpenExisting(const Location& location, std::uint32_t mode, int* fd) const {
  const int noFollow = location.inSearch ? O_NOFOLLOW : 0;
  struct stat st;
  const int statFlags = location.inSearch ? AT_SYMLINK_NOFOLLOW : 0;
  if (fstatat(location.directory, location.name.c_str(), &st, statFlags) != 0) {
    return errno == ENOENT ? kErrorFileNotFound : LastError();
  }
  if (!S_ISREG(st.st_mode)) return kErrorAccessDenied;

  // Non-blocking, so that a file that turns into a pipe or holds a foreign
  // lease cannot stall the open.
  const int access = OpenFlagsForAccess(mode);
  const int flags = access | noFollow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  *fd = -1;
  const bool reading = access == O_RDONLY;
  *fd = OpenPastLeaseBreaks(location.directory, location.name, reading ? flags | O_NOATIME : flags);
  // O_NOATIME is allowed to the file's owner and to root only.
  if (*fd < 0 && reading && errno == EPERM) {
    *fd = OpenPastLeaseBreaks(location.directory, location.name, flags);
  }
  if (*fd < 0) return errno == ENOENT ? kErrorFileNotFound : LastError();
  if (fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(*fd);
    return kErrorAccessDenied;
  }
  fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  return kNoError;
}

KorRc LinuxServices::OpenForReplace(const Location& location, int* fd,
                                    std::uint32_t* actionTaken) const {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // An existing file is emptied only once its sharing allows the open.
    const KorRc rc = OpenExisting(location, kAccessWriteOnly, fd);
    if (rc == kNoError) {
      *actionTaken = kActionReplaced;
      return kNoError;
    }
    if (rc != kErrorFileNotFound) return rc;
    // Owner-only until its status is set: a copy of a private file must not
    // be readable by others while it is written, nor after a failed copy.
    *fd = openat(location.directory, location.name.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (*fd >= 0) {
      *actionTaken = kActionCreated;
      return kNoError;
    }
    if (errno == ENOENT) return MissingCode(location, kErrorFileNotFound);
    if (errno != EEXIST) return LastError();
    // The name is there but could not be opened: a dangling link is not
    // created through, as cp refuses to.
    struct stat st;
    if (fstatat(location.directory, location.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return kErrorAccessDenied;
    }
  }
  return kErrorAccessDenied;
}

KorRc LinuxServices::KorOpen(const std::string& path, FileHandle* handle,
                             std::uint32_t* actionTaken, std::uint32_t, std::uint32_t,
                             std::uint32_t action, std::uint32_t mode, const void*) {
  const Location location = Locate(path);
  int fd = -1;
  KorRc rc = kNoError;
  if (action == kOpenIfExists) {
    rc = OpenExisting(location, mode, &fd);
    if (rc == kErrorFileNotFound) rc = MissingCode(location, kErrorOpenFailed);
    *actionTaken = kActionExisted;
  } else if (action == kCreateOrReplace && (mode & kAccessMask) == kAccessWriteOnly) {
    rc = OpenForReplace(location, &fd, actionTaken);
  } else {
    return kErrorInvalidParameter;
  }
  if (rc != kNoError) return rc;
  int recordFd = -1;
  rc = Share(fd, mode, *actionTaken == kActionCreated, &recordFd);
  if (rc == kNoError && *actionTaken == kActionReplaced && ftruncate(fd, 0) != 0) rc = LastError();
  if (rc != kNoError) {
    if (recordFd != fd && recordFd >= 0) close(recordFd);
    close(fd);
    return rc;
  }
  *handle = nextFile_++;
  files_[*handle] = OpenFile{fd, recordFd, mode};
  return kNoError;
}

// Checks the open against every other open of the file and records it. A
// file this open has just created has no other opens to check.
KorRc LinuxServices::Share(int fd, std::uint32_t mode, bool created, int* recordFd) const {
  const SharingRequest request = SharingOfMode(mode);
  if (!created) {
    const KorRc rc = CheckForeignUse(fd, request);
    if (rc != kNoError) return rc;
  }
  // Record locks need a readable descriptor: a write-only open gets a second
  // one, opened only now so that it could not disturb the lease above.
  *recordFd = fd;
  if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
    *recordFd =
        OpenPastLeaseBreaks(AT_FDCWD, ProcPath(fd), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat a, b;
    if (*recordFd >= 0 && (fstat(fd, &a) != 0 || fstat(*recordFd, &b) != 0 ||
                           a.st_dev != b.st_dev || a.st_ino != b.st_ino)) {
      close(*recordFd);
      *recordFd = -1;
    }
    // Without read permission the open goes unrecorded.
    if (*recordFd < 0) return kNoError;
  }
  return RecordSharing(*recordFd, request);
}

KorRc LinuxServices::KorRead(FileHandle handle, void* buffer, std::uint32_t length,
                             std::uint32_t* bytesRead) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return kErrorInvalidHandle;
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::uint32_t total = 0;
  while (total < length) {
    const ssize_t n = read(it->second.fd, bytes + total, length - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    if (n == 0) break;
    total += static_cast<std::uint32_t>(n);
  }
  *bytesRead = total;
  return kNoError;
}

KorRc LinuxServices::KorWrite(FileHandle handle, const void* buffer, std::uint32_t length,
                              std::uint32_t* bytesWritten) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return kErrorInvalidHandle;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::uint32_t total = 0;
  while (total < length) {
    const ssize_t n = write(it->second.fd, bytes + total, length - total);
    if (n < 0 && errno == EINTR) continue;
    // A full disk is not an error of the write: the caller sees how much
    // was stored.
    if (n < 0 && (errno == ENOSPC || errno == EDQUOT)) break;
    if (n < 0) return LastError();
    if (n == 0) break;
    total += static_cast<std::uint32_t>(n);
  }
  *bytesWritten = total;
  return kNoError;
}

KorRc LinuxServices::KorClose(FileHandle handle) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return kErrorInvalidHandle;
  const OpenFile file = it->second;
  files_.erase(it);
  if (file.recordFd >= 0 && file.recordFd != file.fd) close(file.recordFd);
  return close(file.fd) == 0 ? kNoError : LastError();
}

KorRc LinuxServices::KorSetFilePtr(FileHandle handle, std::int32_t distance, std::uint32_t method,
                                   std::uint32_t* newPosition) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return kErrorInvalidHandle;
  const int whence = method == kFromBeginning ? SEEK_SET
                     : method == kFromCurrent ? SEEK_CUR
                                              : SEEK_END;
  if (method > kFromEnd) return kErrorInvalidParameter;
  const off_t position = lseek(it->second.fd, distance, whence);
  if (position < 0) return LastError();
  *newPosition = Clamp32(static_cast<std::uint64_t>(position));
  return kNoError;
}

// ---- Status ----

KorRc LinuxServices::FillStatus(int fd, bool pathOnly, FileStatus* status) const {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatxWanted, &sx) != 0) {
    return LastError();
  }
  *status = FileStatus{};
  FillDates(sx, status);
  status->attributes = S_ISLNK(sx.stx_mode) ? 0 : ModeAttributes(sx.stx_mode);
  if (!S_ISLNK(sx.stx_mode)) {
    // A path descriptor takes no fgetxattr. Its /proc link must be followed
    // to reach the file: the link itself holds no attributes.
    char value[128];
    const ssize_t size = pathOnly
                             ? getxattr(ProcPath(fd).c_str(), kDosAttribName, value, sizeof value)
                             : fgetxattr(fd, kDosAttribName, value, sizeof value);
    status->attributes |= DosBitsOfValue(value, size);
  }
  FillStamp(sx, status);
  return kNoError;
}

KorRc LinuxServices::KorQueryFileInfo(FileHandle handle, std::uint32_t level, FileStatus* status,
                                      std::uint32_t length) {
  if (level != kInfoLevelStandard) return kErrorInvalidLevel;
  if (length < kFileStatusLength) return kErrorBufferOverflow;
  const auto it = files_.find(handle);
  if (it == files_.end()) return kErrorInvalidHandle;
  return FillStatus(it->second.fd, false, status);
}

// A path descriptor of what `path` names (a name inside an open search is
// not followed), for reading or changing its status.
KorRc LinuxServices::OpenPath(const std::string& path, int* fd) const {
  const Location location = Locate(path);
  const int noFollow = location.inSearch ? O_NOFOLLOW : 0;
  *fd = openat(location.directory, location.name.c_str(), O_PATH | O_CLOEXEC | noFollow);
  if (*fd >= 0) return kNoError;
  return errno == ENOENT ? MissingCode(location, kErrorFileNotFound) : LastError();
}

KorRc LinuxServices::KorQueryPathInfo(const std::string& path, std::uint32_t level,
                                      FileStatus* status, std::uint32_t length) {
  if (level != kInfoLevelStandard) return kErrorInvalidLevel;
  if (length < kFileStatusLength) return kErrorBufferOverflow;
  int fd = -1;
  KorRc rc = OpenPath(path, &fd);
  if (rc != kNoError) return rc;
  rc = FillStatus(fd, true, status);
  close(fd);
  return rc;
}

KorRc LinuxServices::KorSetPathInfo(const std::string& path, std::uint32_t level,
                                    const FileStatus* status, std::uint32_t length, std::uint32_t) {
  if (level != kInfoLevelStandard) return kErrorInvalidLevel;
  if (length < kFileStatusLength) return kErrorBufferOverflow;
  int fd = -1;
  KorRc rc = OpenPath(path, &fd);
  if (rc != kNoError) return rc;
  rc = ApplyStatus(fd, *status);
  close(fd);
  return rc;
}

// ---- Removal ----

KorRc LinuxServices::KorDelete(const std::string& path) {
  const Location location = Locate(path);
  if (unlinkat(location.directory, location.name.c_str(), 0) == 0) return kNoError;
  return errno == ENOENT ? MissingCode(location, kErrorFileNotFound) : LastError();
}

KorRc LinuxServices::KorDeleteDir(const std::string& path) {
  const Location location = Locate(path);
  if (unlinkat(location.directory, location.name.c_str(), AT_REMOVEDIR) == 0) return kNoError;
  return errno == ENOENT ? MissingCode(location, kErrorFileNotFound) : LastError();
}

// ---- Searches ----

KorRc LinuxServices::FetchEntry(Search& search, FindEntry* buffer) const {
  while (search.next < search.names.size()) {
    const std::string& name = search.names[search.next++];
    FindEntry entry;
    if (!DescribeEntry(search.fd, name, &entry)) continue;
    if ((entry.attributes & kMayHaveAttributes & ~search.mask) != 0) continue;
    *buffer = entry;
    return kNoError;
  }
  return kErrorNoMoreFiles;
}

KorRc LinuxServices::KorFindFirst(const std::string& pattern, SearchHandle* handle,
                                  std::uint32_t attributeMask, FindEntry* buffer,
                                  std::uint32_t length, std::uint32_t* count, std::uint32_t level) {
  if (level != kInfoLevelStandard) return kErrorInvalidLevel;
  if (length < offsetof(FindEntry, name) + 256) return kErrorBufferOverflow;
  if (*count == 0) return kErrorInvalidParameter;
  if (*handle != kNewSearchHandle && searches_.count(*handle) == 0) return kErrorInvalidHandle;

  const std::size_t cut = pattern.find_last_of("\\/");
  Search search;
  search.mask = attributeMask;
  const std::string directoryText =
      cut == std::string::npos ? "" : pattern.substr(0, cut == 0 ? 1 : cut);
  const std::string wildcard = cut == std::string::npos ? pattern : pattern.substr(cut + 1);
  const std::optional<TextMatch> within = searchTexts_.Find(directoryText);
  Location location = cut == std::string::npos ? Location{startDirectory_, ".", false}
                                               : LocateWithin(directoryText, within);
  // "desk/", "desk//" and "desk/." would make the kernel follow a link called
  // desk; the directory of a search is that name itself.
  if (!location.inSearch) location.name = WithoutTrailingSeparators(location.name);
  search.fd = openat(location.directory, location.name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (search.fd < 0) {
    const bool notADirectory = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    return notADirectory ? kErrorPathNotFound : LastError();
  }
  KorRc rc = ListNames(search.fd, wildcard, &search.names);
  if (rc == kNoError && !IsRootDirectory(search.fd) && MatchesPattern(wildcard, ".")) {
    search.names.insert(search.names.begin(), {".", ".."});
  }
  if (rc == kNoError) rc = FetchEntry(search, buffer);
  if (rc != kNoError) {
    close(search.fd);
    return rc;
  }
  if (*handle != kNewSearchHandle) KorFindClose(*handle);
  const SearchHandle assigned = *handle != kNewSearchHandle ? *handle : nextSearch_++;
  // A pattern without a directory part names no directory text that a path
  // could begin with: "\\x" is the root's x, not the start directory's.
  if (!directoryText.empty()) searchTexts_.Add(assigned, directoryText, within);
  searches_[assigned] = std::move(search);
  *handle = assigned;
  *count = 1;
  return kNoError;
}

KorRc LinuxServices::KorFindNext(SearchHandle handle, FindEntry* buffer, std::uint32_t length,
                                 std::uint32_t* count) {
  if (length < offsetof(FindEntry, name) + 256) return kErrorBufferOverflow;
  const auto it = searches_.find(handle);
  if (it == searches_.end()) return kErrorInvalidHandle;
  const KorRc rc = FetchEntry(it->second, buffer);
  *count = rc == kNoError ? 1 : 0;
  return rc;
}

KorRc LinuxServices::KorFindClose(SearchHandle handle) {
  const auto it = searches_.find(handle);
  if (it == searches_.end()) return kErrorInvalidHandle;
  searchTexts_.Remove(handle);
  const int fd = it->second.fd;
  searches_.erase(it);
  return close(fd) == 0 ? kNoError : LastError();
}

// ---- Process ----

KorRc LinuxServices::KorSetCurrentDir(const std::string& path) {
  const Location location = Locate(path);
  const int noFollow = location.inSearch ? O_NOFOLLOW : 0;
  const int fd = openat(location.directory, location.name.c_str(),
                        O_PATH | O_DIRECTORY | O_CLOEXEC | noFollow);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : LastError();
  const KorRc rc = fchdir(fd) == 0 ? kNoError : LastError();
  close(fd);
  return rc;
}

KorRc LinuxServices::KorQuerySysInfo(std::uint32_t first, std::uint32_t last, void* buffer,
                                     std::uint32_t length) {
  if (first == 0 || last < first) return kErrorInvalidParameter;
  // Counted in 64 bits: 2^30 values would need 2^32 bytes, 0 in 32 bits.
  if (length < (std::uint64_t{last} - first + 1) * 4) return kErrorBufferOverflow;
  struct utsname name;
  if (uname(&name) != 0) return LastError();
  char* end = nullptr;
  const unsigned long major = std::strtoul(name.release, &end, 10);
  const unsigned long minor = *end == '.' ? std::strtoul(end + 1, nullptr, 10) : 0;
  auto* values = static_cast<unsigned char*>(buffer);
  for (std::uint32_t index = first; index <= last; ++index) {
    std::uint32_t value = 0;
    if (index == kSysBootDrive) {
      value = kBootDriveC;
    } else if (index == kSysVersionMajor) {
      value = static_cast<std::uint32_t>(major * 10);
    } else if (index == kSysVersionMinor) {
      value = static_cast<std::uint32_t>(minor);
    } else {
      return kErrorInvalidParameter;
    }
    std::memcpy(values + std::size_t{index - first} * sizeof value, &value, sizeof value);
  }
  return kNoError;
}

KorRc LinuxServices::KorAllocMem(void** block, std::uint32_t size, std::uint32_t) {
  if (size == 0) return kErrorInvalidParameter;
  *block = std::calloc(size, 1);
  if (*block == nullptr) return kErrorNotEnoughMemory;
  blocks_.insert(*block);
  return kNoError;
}

KorRc LinuxServices::KorFreeMem(void* block) {
  if (blocks_.erase(block) == 0) return kErrorInvalidParameter;
  std::free(block);
  return kNoError;
}

void LinuxServices::KorExit(std::uint32_t, std::uint32_t code) {
  std::fflush(stdout);
  std::exit(static_cast<int>(code));
}

}  // namespace kelvarix
