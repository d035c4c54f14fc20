// The layer's files: opening with the sharing checks, reading, writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/host_errors.h"
#include "platform/linux/host_paths.h"
#include "platform/linux/linux_services.h"
#include "platform/linux/sharing.h"
#include "platform/linux/status_fields.h"

namespace kelvarix {

namespace {

int OpenFlagsForAccess(std::uint32_t mode) {
  switch (mode & kAccessMask) {
    case kAccessReadOnly: return O_RDONLY;
    case kAccessWriteOnly: return O_WRONLY;
    default: return O_RDWR;
  }
}

}  // namespace

// Opens an existing regular file; kErrorFileNotFound when it is missing.
KorRc LinuxServices::OpenExisting(const Location& location, std::uint32_t mode, int* fd) const {
  const int noFollow = location.inSearch ? O_NOFOLLOW : 0;
  struct stat st;
  const int statFlags = location.inSearch ? AT_SYMLINK_NOFOLLOW : 0;
  if (fstatat(location.directory, location.name.c_str(), &st, statFlags) != 0) {
    return errno == ENOENT ? kErrorFileNotFound : LastHostError();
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
  if (*fd < 0) return errno == ENOENT ? kErrorFileNotFound : LastHostError();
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
    if (errno != EEXIST) return LastHostError();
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
  if (rc == kNoError && *actionTaken == kActionReplaced && ftruncate(fd, 0) != 0)
    rc = LastHostError();
  if (rc != kNoError) {
    if (recordFd != fd && recordFd >= 0) close(recordFd);
    close(fd);
    return rc;
  }
  OpenFile file{fd, recordFd, mode, nullptr, nullptr};
  if ((mode & kAccessMask) != kAccessWriteOnly) file.reader = std::make_unique<SparseReader>(fd);
  if ((mode & kAccessMask) == kAccessWriteOnly) {
    // A created or emptied file holds nothing yet: ranges of it may stay holes.
    file.writer = std::make_unique<StagedWriter>(fd, 0, *actionTaken != kActionExisted);
  }
  *handle = nextFile_++;
  files_[*handle] = std::move(file);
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
        OpenPastLeaseBreaks(AT_FDCWD, ProcPathOf(fd), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
  if (!it->second.reader) return kErrorAccessDenied;
  bool hole = false;
  const KorRc rc =
      it->second.reader->Read(static_cast<unsigned char*>(buffer), length, bytesRead, &hole);
  lastHoleRead_ = rc == kNoError && hole ? HoleRead{buffer, *bytesRead} : HoleRead{};
  return rc;
}

// Writes land on 64 KiB-aligned offsets (staged_writer.h); the zero-length
// write that ends a copy stores what is kept. A chunk that the last read
// found in a hole stays a hole, in a file that holds nothing beyond.
KorRc LinuxServices::KorWrite(FileHandle handle, const void* buffer, std::uint32_t length,
                              std::uint32_t* bytesWritten) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return kErrorInvalidHandle;
  StagedWriter* writer = it->second.writer.get();
  if (writer == nullptr) return kErrorAccessDenied;
  const HoleRead hole = lastHoleRead_;
  lastHoleRead_ = {};
  *bytesWritten = 0;
  if (length == 0) return writer->Flush();
  if (hole.buffer == buffer && hole.length == length && writer->MaySkip()) {
    const KorRc rc = writer->Skip(length);
    if (rc == kNoError) *bytesWritten = length;
    return rc;
  }
  return writer->Write(static_cast<const unsigned char*>(buffer), length, bytesWritten);
}

KorRc LinuxServices::KorClose(FileHandle handle) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return kErrorInvalidHandle;
  const OpenFile file = std::move(it->second);
  files_.erase(it);
  // What a write left kept is stored before the close; a failure to store it
  // is the close's.
  const KorRc flushed = file.writer ? file.writer->Flush() : kNoError;
  if (file.recordFd >= 0 && file.recordFd != file.fd) close(file.recordFd);
  const KorRc closed = close(file.fd) == 0 ? kNoError : LastHostError();
  return flushed != kNoError ? flushed : closed;
}

KorRc LinuxServices::KorSetFilePtr(FileHandle handle, std::int32_t distance, std::uint32_t method,
                                   std::uint32_t* newPosition) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return kErrorInvalidHandle;
  if (method > kFromEnd) return kErrorInvalidParameter;
  OpenFile& file = it->second;
  if (file.writer) {
    const KorRc rc = file.writer->Flush();
    if (rc != kNoError) return rc;
  }
  int whence = method == kFromBeginning ? SEEK_SET : method == kFromCurrent ? SEEK_CUR : SEEK_END;
  off_t target = distance;
  // A reader that passed holes without reading knows the position itself.
  if (file.reader && whence == SEEK_CUR) {
    target = static_cast<off_t>(file.reader->Position()) + distance;
    whence = SEEK_SET;
  }
  const off_t position = lseek(file.fd, target, whence);
  if (position < 0) return LastHostError();
  const auto at = static_cast<std::uint64_t>(position);
  if (file.reader) file.reader->MovedTo(at);
  // Beyond an arbitrary position the file may hold data: no holes there.
  if (file.writer) file.writer = std::make_unique<StagedWriter>(file.fd, at, false);
  *newPosition = Clamp32(at);
  return kNoError;
}

}  // namespace kelvarix
