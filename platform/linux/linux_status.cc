// The layer's status records: filling them from a file, and giving a file
// what a record says.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>

#include "platform/linux/dos_record.h"
#include "platform/linux/extended_attributes.h"
#include "platform/linux/host_errors.h"
#include "platform/linux/host_paths.h"
#include "platform/linux/linux_services.h"
#include "platform/linux/status_fields.h"
#include "platform/status_dates.h"

namespace kelvarix {

namespace {

// The extended attribute that holds a file's capabilities.
constexpr const char* kCapabilities = "security.capability";

struct timespec PackedToTimespec(std::uint16_t date, std::uint16_t time) {
  if (date == 0 && time == 0) return {0, UTIME_OMIT};
  return {static_cast<time_t>(UnpackLocalTime({date, time})), 0};
}

struct timespec ToTimespec(const ExactTime& t) {
  return {static_cast<time_t>(t.seconds), static_cast<long>(t.nanoseconds)};
}

// Whether a record goes back onto the very file it was filled from with its
// attribute word unchanged: that file then gets back its own record and
// permission bits as they were, whichever of the two held read-only.
bool GoesBackAsRead(const FileStatus& s, const struct stat& target) {
  return s.host.valid && s.host.volume == target.st_dev && s.host.file == target.st_ino &&
         s.host.recordRead && s.attributes == s.host.recordAttributes;
}

// The permission bits that a record gives `target`: those of the file it was
// queried from while its dates are unchanged, else the target's own; setting
// read-only removes every write bit, clearing it gives the owner's back.
// Set-id bits are kept only where the target has the same owner or group.
mode_t ModeToApply(const FileStatus& s, const struct stat& target, bool asRead) {
  const bool exact = DatesUnchanged(s) && s.host.hasPermissions;
  mode_t mode = (exact ? s.host.permissions : target.st_mode) & 07777;
  if (exact && target.st_uid != s.host.owner) mode &= ~static_cast<mode_t>(S_ISUID);
  if (exact && target.st_gid != s.host.group) mode &= ~static_cast<mode_t>(S_ISGID);
  if (exact && asRead) return mode;
  if ((s.attributes & kAttrReadOnly) != 0) return mode & ~static_cast<mode_t>(0222);
  return mode | S_IWUSR;
}

// The creation time that a record gives a file whose own is `current`: the
// exact one filled with the record while its packed words are unchanged,
// the file's own where both words are 0, else the instant they name.
ExactTime CreationToApply(const FileStatus& s, const ExactTime& current) {
  const bool unchanged =
      s.host.valid && s.creationDate == s.host.packed[0] && s.creationTime == s.host.packed[1];
  if (unchanged) return s.host.created;
  if (s.creationDate == 0 && s.creationTime == 0) return current;
  return {UnpackLocalTime({s.creationDate, s.creationTime}), 0};
}

// The user.DOSATTRIB value that a record gives the file `target`: the one
// read with it, byte for byte, where it goes back as read (so that putting a
// file's attributes back restores what another program wrote, in its own
// form); else ours, with the attributes and the creation time.
std::string RecordToApply(const FileStatus& s, const struct stat& target, bool asRead,
                          const ExactTime& currentCreation) {
  if (asRead) return std::string(s.host.record, s.host.recordLength);
  std::uint32_t word = s.attributes & kStoredAttributes;
  // Samba keeps the directory bit in a directory's record too.
  if (S_ISDIR(target.st_mode)) word |= kAttrDirectory;
  return FormatDosAttrib(word, CreationToApply(s, currentCreation));
}

// Keeps the record read with the status, for RecordToApply.
void KeepRecord(const std::string& record, FileStatus* status) {
  if (record.size() > sizeof status->host.record) return;
  status->host.recordRead = true;
  status->host.recordAttributes = status->attributes;
  status->host.recordLength = static_cast<std::uint8_t>(record.size());
  record.copy(status->host.record, record.size());
}

// Fills a status record from a file's statx record and its DOS record (none
// for a link, which has no attributes of its own).
void FillFrom(const struct statx& sx, const DosRecord* dos, FileStatus* status) {
  const DosAttrib said = dos != nullptr ? dos->said : DosAttrib{};
  const ExactTime created = CreationTimeOf(sx, said);
  *status = FileStatus{};
  FillDates(sx, created, status);
  status->attributes = dos != nullptr ? ModeAttributes(sx.stx_mode) | said.attributes : 0;
  FillDetails(sx, created, status);
  if (dos != nullptr) KeepRecord(dos->value, status);
}

bool SameInstant(const struct timespec& wanted, const struct timespec& current) {
  return wanted.tv_sec == current.tv_sec && wanted.tv_nsec == current.tv_nsec;
}

// Sets the times that differ from the file's own (`st`); setting explicit
// times needs the owner, so nothing is asked where nothing changes.
KorRc ApplyTimes(int fd, const FileStatus& s, const struct stat& st) {
  struct timespec times[2];
  if (DatesUnchanged(s)) {
    times[0] = ToTimespec(s.host.accessed);
    times[1] = ToTimespec(s.host.written);
  } else {
    times[0] = PackedToTimespec(s.lastAccessDate, s.lastAccessTime);
    times[1] = PackedToTimespec(s.lastWriteDate, s.lastWriteTime);
  }
  if (SameInstant(times[0], st.st_atim)) times[0].tv_nsec = UTIME_OMIT;
  if (SameInstant(times[1], st.st_mtim)) times[1].tv_nsec = UTIME_OMIT;
  if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return kNoError;
  return futimens(fd, times) == 0 ? kNoError : LastHostError();
}

// Whether the record was filled from a file and still says what it said
// then: its owner, group and permission bits are that file's.
bool FromAFile(const FileStatus& s) {
  return s.host.hasPermissions && DatesUnchanged(s);
}

// A file that a copy created or emptied takes the owner and group of the
// file its record was filled from, as cp -p gives them: where the user may
// (root), both; else the group alone where she belongs to it; else
// neither, and the set-id bits that would then belong to someone else go
// (ModeToApply). A change of owner makes the kernel drop the file's
// capabilities (security.capability) as it drops its set-id bits: those
// the copy carried (KorCopyExtendedAttributes) are given back after it.
// `st` is updated.
KorRc GiveOwners(int fd, const FileStatus& s, struct stat* st) {
  const uid_t owner = s.host.owner;
  const gid_t group = s.host.group;
  if (st->st_uid == owner && st->st_gid == group) return kNoError;
  std::optional<std::string> capabilities;
  const KorRc read = ReadExtendedAttribute(fd, kCapabilities, &capabilities);
  if (read != kNoError) return read;
  const bool given = fchown(fd, owner, group) == 0;
  if (!given) {
    // The owner is not hers to give; the group may be. Where neither is,
    // the file keeps both and the set-id bits go (ModeToApply).
    const int groupOnly =
        errno == EPERM && st->st_gid != group ? fchown(fd, static_cast<uid_t>(-1), group) : -1;
    static_cast<void>(groupOnly);
  }
  if (given && capabilities.has_value()) {
    const std::string& value = capabilities.value();
    if (fsetxattr(fd, kCapabilities, value.data(), value.size(), 0) != 0) return LastHostError();
  }
  return fstat(fd, st) == 0 ? kNoError : LastHostError();
}

// Gives the file open on `fd` the record's attributes, permission bits and
// times, and with `owners` its owner and group (GiveOwners). Only what
// changes is written, so that a user who may write a file but does not own
// it can still clear its attributes when there is nothing to clear. The
// extended attribute needs the owner's write permission: a read-only file
// is made writable for that moment. The owners are given before the bits,
// since a change of owner clears the set-id bits.
KorRc ApplyStatus(int fd, const FileStatus& s, bool owners) {
  struct stat st;
  if (fstat(fd, &st) != 0) return LastHostError();
  const mode_t original = st.st_mode & 07777;
  mode_t current = original;
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatxWanted, &sx) != 0) {
    return LastHostError();
  }
  const bool asRead = GoesBackAsRead(s, st);
  const DosRecord stored = ReadDosRecordOf(fd);
  const std::string record = RecordToApply(s, st, asRead, CreationTimeOf(sx, stored.said));
  if (record != stored.value) {
    if ((current & S_IWUSR) == 0) {
      if (fchmod(fd, current | S_IWUSR) != 0) return LastHostError();
      current |= S_IWUSR;
    }
    const KorRc rc = WriteDosRecord(fd, record);
    if (rc != kNoError) {
      // Best effort: the file keeps the bits it had; the failure decides.
      if (current != original) (void)fchmod(fd, original);
      return rc;
    }
  }
  if (owners) {
    const KorRc rc = GiveOwners(fd, s, &st);
    if (rc != kNoError) return rc;
    current = st.st_mode & 07777;
  }
  const mode_t mode = ModeToApply(s, st, asRead);
  if (mode != current && fchmod(fd, mode) != 0) return LastHostError();
  return ApplyTimes(fd, s, st);
}

// Flags of a descriptor that can read a file's record and carry a change
// of its status.
constexpr int kChangeFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool IsPathDescriptor(int fd) {
  return (fcntl(fd, F_GETFL) & O_PATH) != 0;
}

}  // namespace

// A path descriptor reads no record itself: the file is opened once more
// for it, and one that cannot be (its user may not read it, it has lost its
// name) has none.
KorRc LinuxServices::FillStatus(const OpenedFile& file, FileStatus* status) const {
  struct statx sx;
  if (statx(file.fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatxWanted, &sx) != 0) {
    return LastHostError();
  }
  if (S_ISLNK(sx.stx_mode)) {
    FillFrom(sx, nullptr, status);
    return kNoError;
  }
  DosRecord dos;
  int reached = -1;
  if (!IsPathDescriptor(file.fd)) {
    dos = ReadDosRecordOf(file.fd);
  } else if (OpenAgain(file, kChangeFlags, &reached) == kNoError) {
    dos = ReadDosRecordOf(reached);
    close(reached);
  }
  FillFrom(sx, &dos, status);
  return kNoError;
}

// Every status change goes to the handle's file through a descriptor that
// may carry it, with the same checks (the same file, still linked)
// whichever handle or path led to it.
KorRc LinuxServices::ChangeStatus(const OpenedFile& file, const FileStatus& status,
                                  bool rewritten) const {
  int fd = -1;
  bool opened = false;
  const KorRc rc = ChangeDescriptor(file, &fd, &opened);
  if (rc != kNoError) return rc;
  const KorRc applied = ApplyStatus(fd, status, rewritten && FromAFile(status));
  if (opened) close(fd);
  return applied;
}

// The descriptor of an open file, with what a write left kept stored first:
// a status then holds the whole size, and a stamp is not followed by a
// write that would move the write time just set.
// What a write left kept, stored: a status then holds the whole size, and
// a stamp is not followed by a write that would move the write time just
// set.
KorRc LinuxServices::StoreKept(OpenFile& file) {
  return file.writer ? file.writer->Flush() : kNoError;
}

KorRc LinuxServices::StatusOfOpen(OpenFile& file, FileStatus* status) {
  const KorRc rc = StoreKept(file);
  return rc != kNoError ? rc : FillStatus(OpenedFileOf(file), status);
}

// The status of what `path` names, taken where it lies: a name inside an
// open search is not followed, and its attributes are read relative to the
// searched directory, with no open.
KorRc LinuxServices::StatusOfPath(const KorPath& path, FileStatus* status) {
  Found found;
  const KorRc rc = Find(path, true, &found);
  if (rc != kNoError) return rc;
  struct statx sx;
  if (statx(found.directory(), found.name().c_str(), AT_SYMLINK_NOFOLLOW, kStatxWanted, &sx) != 0) {
    return LastHostError();
  }
  if (found.owner() && *found.owner() != sx.stx_uid) return kErrorAccessDenied;
  if (S_ISLNK(sx.stx_mode)) {
    FillFrom(sx, nullptr, status);
  } else {
    const DosRecord dos = entryDosRecords_.Read(found.directory(), found.name());
    FillFrom(sx, &dos, status);
  }
  return kNoError;
}

// Acts on the handle's own file, whatever its names are now.
KorRc LinuxServices::StampOpen(OpenFile& file, const FileStatus& status) {
  const KorRc rc = StoreKept(file);
  return rc != kNoError ? rc : ChangeStatus(OpenedFileOf(file), status, file.rewritten);
}

// What `path` names, held by a path descriptor while its status changes (a
// name inside an open search is not followed; a link has no status of its
// own).
KorRc LinuxServices::StampPath(const KorPath& path, const FileStatus& status) {
  Found found;
  KorRc rc = Find(path, true, &found);
  if (rc != kNoError) return rc;
  const int fd = openat(found.directory(), found.name().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return LastHostError();
  struct stat st;
  if (fstat(fd, &st) != 0) {
    rc = LastHostError();
  } else if (S_ISLNK(st.st_mode)) {
    rc = kErrorAccessDenied;
  } else {
    rc = PathLookup::Admit(found, fd, st, &refusal_);
  }
  if (rc == kNoError) rc = ChangeStatus({fd, found.directory(), found.name()}, status, false);
  close(fd);
  return rc;
}

// What the source carried when it was opened for its data goes to the
// destination's own file, opened once more as for every status change. A
// handle opened otherwise gives what its file carries now.
KorRc LinuxServices::CarryExtendedAttributes(OpenFile& carrier, OpenFile& destination,
                                             std::vector<AttributeLeftOut>* leftOut) {
  if (!carrier.carriedRead) {
    carrier.carriedRc = ReadExtendedAttributes(carrier.fd, &carrier.carried);
    carrier.carriedRead = true;
  }
  if (carrier.carriedRc != kNoError) return carrier.carriedRc;
  KorRc rc = StoreKept(destination);
  int fd = -1;
  bool opened = false;
  if (rc == kNoError) rc = ChangeDescriptor(OpenedFileOf(destination), &fd, &opened);
  if (rc != kNoError) return rc;
  rc = GiveExtendedAttributes(fd, carrier.carried, leftOut);
  if (opened) close(fd);
  return rc;
}

}  // namespace kelvarix
