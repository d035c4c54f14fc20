// The layer's opens: looking files up and opening them with the sharing
// checks, reopening what a handle holds, opening a handle's file again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/linux/host_errors.h"
#include "platform/linux/host_paths.h"
#include "platform/linux/kernel_copy.h"
#include "platform/linux/linux_services.h"
#include "platform/linux/sharing.h"
#include "platform/linux/status_fields.h"

namespace kelvarix {

namespace {

int OpenFlagsForAccess(Access access) {
  switch (access) {
    case Access::kReadOnly: return O_RDONLY;
    case Access::kWriteOnly: return O_WRONLY;
    case Access::kStatusOnly: break;
  }
  return O_PATH;
}

// The refusal of what is no regular file, of mode `mode`.
Refusal NotARegularFile(mode_t mode) {
  return {S_ISDIR(mode) ? RefusalKind::kDirectory : RefusalKind::kNotARegularFile,
          kErrorAccessDenied,
          {}};
}

// The descriptor of a regular file, made blocking for the reads and writes
// to come; anything else is closed and refused, and `*why` says what it is.
KorRc CheckedRegular(int fd, std::optional<Refusal>* why) {
  struct stat st;
  const bool described = fstat(fd, &st) == 0;
  if (!described || !S_ISREG(st.st_mode)) {
    close(fd);
    if (described) *why = NotARegularFile(st.st_mode);
    return kErrorAccessDenied;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return kNoError;
}

// Empties a file being replaced, privately first: while it holds a part of
// its new content, nobody but the user copying may open it (the stamp gives
// it its final owner and bits). Root's copy makes the file its own, as a
// new copy is, since its old owner could otherwise open it meanwhile; an
// ordinary user cannot give a file away, and hers stays hers. Then it is
// made owner-only; where the bits cannot be changed (a file of another
// owner that the user may write), it is emptied as it is. If it cannot be
// emptied, or an interruption is noted before it is, it gets back its owner
// and bits.
KorRc EmptyPrivately(int fd, uid_t user, const Interrupts* interrupts) {
  struct stat st;
  if (fstat(fd, &st) != 0) return LastHostError();
  const mode_t original = st.st_mode & 07777;
  const mode_t ownerOnly = original & S_IRWXU;
  // A change of owner may clear the set-id bits: the bits are set afresh.
  const bool taken = st.st_uid != user && fchown(fd, user, static_cast<gid_t>(-1)) == 0;
  const bool narrowed = (taken || ownerOnly != original) && fchmod(fd, ownerOnly) == 0;
  const auto giveBack = [&] {
    // Best effort: the failure decides.
    const bool givenBack = !taken || fchown(fd, st.st_uid, st.st_gid) == 0;
    if (taken || narrowed) (void)fchmod(fd, original);
    static_cast<void>(givenBack);
  };
  if (!narrowed && (taken || ownerOnly != original) && errno != EPERM) {
    const KorRc rc = LastHostError();
    giveBack();
    return rc;
  }
  // The last moment at which the file is still whole: an interruption noted
  // by now (it may have come during this very call) leaves it so.
  if (interrupts != nullptr && interrupts->Noted()) {
    giveBack();
    return CodeOfHostError(EINTR);
  }
  if (ftruncate(fd, 0) == 0) return kNoError;
  const KorRc rc = LastHostError();
  giveBack();
  return rc;
}

// Opens the file open on `open` by its file handle, by no name at all: what
// root (CAP_DAC_READ_SEARCH) may do where /proc is not mounted. The file
// system is named by its directory `directory`, opened for that (the call
// takes no path descriptor). -1 with errno where the file system or the
// user cannot.
int OpenByHandle(int open, int directory, int flags) {
  // A file_handle ends in room for the handle's bytes.
  alignas(struct file_handle) unsigned char room[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<struct file_handle*>(room);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (directory < 0 || name_to_handle_at(open, "", handle, &mountId, AT_EMPTY_PATH) != 0) {
    return -1;
  }
  const int mount = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mount < 0) return -1;
  const int fd = open_by_handle_at(mount, handle, flags);
  const int error = errno;
  close(mount);
  errno = error;
  return fd;
}

bool SameInode(int fd, const struct stat& other) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

// Whether a second name of the file with status `file` found in the
// directory with status `holder` can only have been made by someone who may
// change the file anyway. A hard link is how a user would put another
// user's file among her own names: the directory's owner vouches for the
// names in it only where nobody else may write it, and where others may
// (/tmp, a group's directory) only for her own files, and never as root,
// whose files anyone there could have linked.
bool NamesVouchedFor(const struct stat& holder, const struct stat& file, uid_t user) {
  if ((holder.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return holder.st_uid == file.st_uid || holder.st_uid == user;
  }
  return holder.st_uid == file.st_uid && holder.st_uid != 0;
}

// Whether a file of status `file`, found in the directory with status
// `holder`, may be read for its data by `user`. A directory of an ordinary
// user (neither root nor `user`) vouches only for her own files: she may
// have given another's file a name there (a hard link, which becomes the
// file's only name once its owner replaces the original by a rename, as
// passwd replaces its files), and nothing shows it.
bool ReadableForItsData(const struct stat& holder, const struct stat& file, uid_t user) {
  const bool anOrdinaryUsers = holder.st_uid != 0 && holder.st_uid != user;
  return !anOrdinaryUsers || file.st_uid == holder.st_uid;
}

// Whether the file open on `fd` (with `mode`), found in `directory`, may be
// acted on: what a user's link led to must be hers, a file with more than
// one name is refused unless its directory vouches for its names, and a
// file read for its data must be one its directory vouches for; `*why`
// says which.
KorRc MayActOn(int fd, int directory, const Found& found, OpenMode mode, uid_t user,
               std::optional<Refusal>* why) {
  struct stat st, holder;
  if (fstat(fd, &st) != 0 || fstat(directory, &holder) != 0) return LastHostError();
  const KorRc admitted = PathLookup::Admit(found, fd, st, why);
  if (admitted != kNoError) return admitted;
  if (st.st_nlink > 1 && !NamesVouchedFor(holder, st, user)) {
    *why = Refusal{RefusalKind::kNamesNotVouchedFor,
                   kErrorAccessDenied,
                   {st.st_uid, std::to_string(st.st_nlink), holder.st_uid}};
    return kErrorAccessDenied;
  }
  if (!mode.forItsData || ReadableForItsData(holder, st, user)) return kNoError;
  *why = Refusal{
      RefusalKind::kNotTheHoldersFile, kErrorAccessDenied, {user, st.st_uid, holder.st_uid}};
  return kErrorAccessDenied;
}

}  // namespace

// Opens an existing regular file; kErrorFileNotFound when it is missing.
KorRc LinuxServices::OpenExisting(const Found& found, OpenMode mode, int* fd) const {
  struct stat st;
  if (fstatat(found.directory(), found.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? kErrorFileNotFound : LastHostError();
  }
  if (!S_ISREG(st.st_mode)) {
    refusal_ = NotARegularFile(st.st_mode);
    return kErrorAccessDenied;
  }

  // Non-blocking, so that a file that turns into a pipe or holds a foreign
  // lease cannot stall the open.
  const int access = OpenFlagsForAccess(mode.access);
  const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const bool reading = access == O_RDONLY;
  *fd = OpenPastLeaseBreaks(found.directory(), found.name(), reading ? flags | O_NOATIME : flags);
  // O_NOATIME is allowed to the file's owner and to root only.
  if (*fd < 0 && reading && errno == EPERM) {
    *fd = OpenPastLeaseBreaks(found.directory(), found.name(), flags);
  }
  if (*fd < 0) return errno == ENOENT ? kErrorFileNotFound : LastHostError();
  KorRc rc = CheckedRegular(*fd, &refusal_);
  if (rc != kNoError) return rc;
  rc = MayActOn(*fd, found.directory(), found, mode, user_, &refusal_);
  if (rc != kNoError) close(*fd);
  return rc;
}

// Creates the file, owner-only until its status is set: a copy of a private
// file must not be readable by others while it is written, nor after a
// failed copy. Whatever is at the name already is never opened: a link there
// gives 5 (as cp refuses to write through a dangling link), anything else 80.
KorRc LinuxServices::CreateNew(const Found& found, int* fd) const {
  if (found.viaLink()) return Refuse(RefusalKind::kDanglingLink);
  *fd = openat(found.directory(), found.name().c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (*fd >= 0) return kNoError;
  if (errno == ENOENT) return kErrorPathNotFound;  // its directory was removed
  if (errno != EEXIST) return LastHostError();
  struct stat st;
  if (fstatat(found.directory(), found.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return Refuse(RefusalKind::kDanglingLink);
  }
  return kErrorFileExists;
}

KorRc LinuxServices::OpenForReplace(const Found& found, int* fd, ActionTaken* actionTaken) const {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // An existing file is emptied only once its sharing allows the open.
    KorRc rc = OpenExisting(found, OpenMode::Writing(Sharing::kDenyNone), fd);
    if (rc == kNoError) {
      *actionTaken = ActionTaken::kReplaced;
      return kNoError;
    }
    if (rc != kErrorFileNotFound) return rc;
    rc = CreateNew(found, fd);
    if (rc == kNoError) *actionTaken = ActionTaken::kCreated;
    if (rc != kErrorFileExists) return rc;
  }
  return kErrorAccessDenied;
}

KorRc LinuxServices::OpenNamedFile(const KorPath& path, OpenAction action, OpenMode mode,
                                   FileHandle* handle, ActionTaken* actionTaken) {
  Found found;
  KorRc rc = Find(path, action != OpenAction::kCreateIfNew, &found);
  int fd = -1;
  if (rc == kNoError) {
    if (action == OpenAction::kOpenIfExists) {
      rc = OpenExisting(found, mode, &fd);
      *actionTaken = ActionTaken::kExisted;
    } else if (action == OpenAction::kCreateIfNew) {
      rc = CreateNew(found, &fd);
      *actionTaken = ActionTaken::kCreated;
    } else {
      rc = OpenForReplace(found, &fd, actionTaken);
    }
  }
  if (rc != kNoError) {
    // The directory is there (it was looked up): only the file is missing.
    return rc == kErrorFileNotFound && action == OpenAction::kOpenIfExists ? kErrorOpenFailed : rc;
  }
  rc = Register(fd, std::move(found), mode, *actionTaken, handle);
  if (rc == kNoError && mode.forItsData) {
    // What the file carries besides its data, taken as it is opened, as its
    // status is taken right after.
    OpenFile& file = files_.find(*handle)->second;
    file.carriedRc = ReadExtendedAttributes(file.fd, &file.carried);
    file.carriedRead = true;
  }
  return rc;
}

// The one way to a file that the layer holds open, for a second descriptor
// that can do what the handle's own cannot (read, write, carry a status change
// or a sharing record): by no name, through the /proc link of the handle's
// descriptor; where /proc is not mounted, by its file handle (root), else by
// its name in the directory where it was found, never following a link.
// Whichever way, the result must be the handle's file, still linked somewhere:
// else 2. A device is never opened.
KorRc LinuxServices::OpenAgain(const OpenedFile& file, int flags, int* fd) const {
  struct stat st;
  if (fstat(file.fd, &st) != 0) return LastHostError();
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return kErrorAccessDenied;
  if (st.st_nlink == 0) return kErrorFileNotFound;
  const auto open = [&](int directory, const std::string& name, int how) {
    return (how & O_PATH) != 0 ? openat(directory, name.c_str(), how)
                               : OpenPastLeaseBreaks(directory, name, how);
  };
  *fd = -1;
  errno = ENOENT;
  if (procMounted_) *fd = open(AT_FDCWD, ProcPathOf(file.fd), flags);
  if (*fd < 0 && errno == ENOENT) *fd = OpenByHandle(file.fd, file.directory, flags);
  const bool refused = errno == EACCES;
  if (*fd < 0 && !refused && file.directory >= 0) {
    *fd = open(file.directory, file.name, flags | O_NOFOLLOW);
  }
  // O_NOATIME is allowed to the file's owner and to root only.
  if (*fd < 0 && errno == EPERM && (flags & O_NOATIME) != 0) {
    return OpenAgain(file, flags & ~O_NOATIME, fd);
  }
  if (*fd < 0) return errno == ENOENT || errno == ELOOP ? kErrorFileNotFound : LastHostError();
  if (!SameInode(*fd, st)) {
    close(*fd);
    return kErrorFileNotFound;
  }
  return kNoError;
}

KorRc LinuxServices::ReopenFile(OpenFile& origin, OpenAction action, OpenMode mode,
                                FileHandle* newHandle) {
  const Access access = mode.access;
  const OpenFile& from = origin;
  const bool pastTheCache = mode.noCache;
  int flags = O_PATH | O_CLOEXEC;
  if (access != Access::kStatusOnly) {
    flags = OpenFlagsForAccess(mode.access) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (access == Access::kReadOnly) flags |= O_NOATIME;
  }
  Found place;
  if (from.directory >= 0) place = Found(from.directory, from.name, false);
  const bool created = from.created;
  int fd = -1;
  KorRc rc = pastTheCache ? OpenAgainPastTheCache(OpenedFileOf(from), flags, &fd)
                          : OpenAgain(OpenedFileOf(from), flags, &fd);
  if (rc == kNoError && (flags & O_PATH) == 0) rc = CheckedRegular(fd, &refusal_);
  if (rc != kNoError) return rc;
  const ActionTaken taken =
      action == OpenAction::kReplaceIfExists ? ActionTaken::kReplaced : ActionTaken::kExisted;
  const bool rewritten = from.rewritten;
  rc = Register(fd, std::move(place), mode, taken, newHandle);
  if (rc != kNoError) return rc;
  OpenFile& opened = files_.find(*newHandle)->second;
  opened.created = created;
  opened.rewritten = opened.rewritten || rewritten;
  // A file emptied through the new handle holds the caller's content for
  // the handle it came from too: that handle's stamp gives its owners.
  origin.rewritten = opened.rewritten;
  // A status handle of a file that a handle of its line writes keeps a
  // descriptor for the last steps: the writer's, duplicated.
  if (access == Access::kStatusOnly && origin.writer) KeepForLastSteps(origin.fd, &opened);
  if (access == Access::kWriteOnly && origin.mode.access == Access::kStatusOnly) {
    KeepForLastSteps(opened.fd, &origin);
  }
  return kNoError;
}

void LinuxServices::KeepForLastSteps(int writerFd, OpenFile* status) {
  if (status->lastStepsFd >= 0) close(status->lastStepsFd);
  status->lastStepsFd = fcntl(writerFd, F_DUPFD_CLOEXEC, 0);
}

KorRc LinuxServices::ChangeDescriptor(const OpenedFile& file, int* fd, bool* opened) const {
  *opened = false;
  if (file.lastStepsFd < 0) {
    const KorRc rc = OpenAgain(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, fd);
    *opened = rc == kNoError;
    return rc;
  }
  // The same checks as a descriptor opened again: a file deleted meanwhile
  // is not stamped.
  struct stat st;
  if (fstat(file.lastStepsFd, &st) != 0) return LastHostError();
  if (st.st_nlink == 0) return kErrorFileNotFound;
  *fd = file.lastStepsFd;
  return kNoError;
}

// A second descriptor that reads what the medium holds: O_DIRECT where the
// file system takes it, else an ordinary one; either way once the system
// has dropped its copy of the file's pages (the caller flushed them first:
// pages not yet written are not dropped), since a file system may serve a
// direct read from pages it holds (btrfs does).
KorRc LinuxServices::OpenAgainPastTheCache(const OpenedFile& file, int flags, int* fd) const {
  // A file system that cannot read past its cache refuses O_DIRECT with
  // EINVAL, which gives 31.
  KorRc rc = OpenAgain(file, flags | O_DIRECT, fd);
  if (rc == kErrorGeneralFailure) rc = OpenAgain(file, flags, fd);
  if (rc != kNoError) return rc;
  const int dropped = posix_fadvise(*fd, 0, 0, POSIX_FADV_DONTNEED);
  if (dropped == 0) return kNoError;
  close(*fd);
  return CodeOfHostError(dropped);
}

// Checks the sharing of a new open (none for a status handle), takes the
// directory where the file was found for the handle, and only then empties
// a file being replaced: every step that can fail without a change comes
// first, so that a refused replace leaves the file as it was. A file that
// this open created goes again when a step fails, so that a refused create
// leaves nothing either. Owns `fd` from here on, also on failure.
KorRc LinuxServices::Register(int fd, Found found, OpenMode mode, ActionTaken actionTaken,
                              FileHandle* handle) {
  const Access access = mode.access;
  int recordFd = -1;
  KorRc rc = kNoError;
  if (access != Access::kStatusOnly) {
    rc = Share({fd, found.directory(), found.name()}, mode, actionTaken == ActionTaken::kCreated,
               &recordFd);
  }
  const int directory = rc == kNoError && found.directory() >= 0 ? found.TakeDirectory() : -1;
  if (rc == kNoError && found.directory() >= 0 && directory < 0) rc = LastHostError();
  if (rc == kNoError && access != Access::kStatusOnly && actionTaken == ActionTaken::kReplaced) {
    rc = EmptyPrivately(fd, user_, interrupts_);
  }
  if (rc != kNoError) {
    // From where it was created, while its name there still names it; the
    // directory is still open (the handle's own, or the look-up's).
    if (actionTaken == ActionTaken::kCreated) {
      (void)UnlinkWhileItNames({fd, found.directory(), found.name()});  // the failure decides
    }
    if (directory >= 0) close(directory);
    if (recordFd != fd && recordFd >= 0) close(recordFd);
    close(fd);
    return rc;
  }
  OpenFile file{fd, recordFd, mode, nullptr, nullptr, directory, found.name(), {}};
  file.created = actionTaken == ActionTaken::kCreated;
  file.rewritten = file.created || actionTaken == ActionTaken::kReplaced;
  if (access != Access::kWriteOnly && access != Access::kStatusOnly) {
    const bool direct = (fcntl(fd, F_GETFL) & O_DIRECT) != 0;
    file.reader = std::make_unique<SparseReader>(fd, direct ? DirectReadAlignment(fd) : 0);
  }
  if (access == Access::kWriteOnly) {
    // A created or emptied file holds nothing yet: ranges of it may stay holes.
    file.writer = std::make_unique<StagedWriter>(fd, 0, actionTaken != ActionTaken::kExisted);
  }
  *handle = files_.Add(std::move(file));
  return kNoError;
}

// Checks the open against every other open of the file and records it. A
// file this open has just created has no other opens to check.
KorRc LinuxServices::Share(const OpenedFile& file, OpenMode mode, bool created,
                           int* recordFd) const {
  const SharingRequest request = SharingOfMode(mode);
  if (!created) {
    const KorRc rc = CheckForeignUse(file.fd, request);
    if (rc != kNoError) return rc;
  }
  // Record locks need a readable descriptor: a write-only open gets a second
  // one, opened only now so that it could not disturb the lease above.
  *recordFd = file.fd;
  if ((fcntl(file.fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
    const KorRc rc = OpenAgain(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, recordFd);
    // A file that its user may write but not read goes unrecorded.
    if (rc == kErrorAccessDenied) return kNoError;
    if (rc != kNoError) return rc;
  }
  return RecordSharing(*recordFd, request);
}

}  // namespace kelvarix
