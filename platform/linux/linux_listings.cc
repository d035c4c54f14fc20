// The layer's searches: listings in byte order after "." and "..", entries
// described without following a link, mount points listed as drive roots,
// and 206 in place of a name longer than an entry holds.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/linux/directory_names.h"
#include "platform/linux/host_errors.h"
#include "platform/linux/host_paths.h"
#include "platform/linux/linux_services.h"
#include "platform/linux/status_fields.h"

namespace kelvarix {

namespace {

// Attributes that a search's mask must ask for before an entry with them is
// listed.
constexpr std::uint32_t kMayHaveAttributes = kAttrHidden | kAttrSystem | kAttrDirectory;

// Whether the directory whose status is `dir` is the root of a mount. The
// kernel tells since Linux 5.8, bind mounts of a directory within one file
// system included; before, only a change of device to its parent (`fd`'s
// "..") shows one.
bool IsMountRoot(int fd, const struct statx& dir) {
  if ((dir.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (dir.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct statx parent;
  if (statx(fd, "..", 0, STATX_INO, &parent) != 0) return false;
  return parent.stx_dev_major != dir.stx_dev_major || parent.stx_dev_minor != dir.stx_dev_minor ||
         parent.stx_ino == dir.stx_ino;
}

// The last part of `directory` (a text with "\\" or "/" separators), and
// the directory that holds it as the text spells it: for the description
// of a refusal.
std::string_view TrimSeparators(std::string_view directory) {
  const std::size_t end = directory.find_last_not_of("\\/");
  return end == std::string_view::npos ? directory : directory.substr(0, end + 1);
}
std::string_view NameIn(std::string_view directory) {
  directory = TrimSeparators(directory);
  const std::size_t cut = directory.find_last_of("\\/");
  return cut == std::string_view::npos ? directory : directory.substr(cut + 1);
}
std::string_view HolderOf(std::string_view directory) {
  directory = TrimSeparators(directory);
  const std::size_t cut = directory.find_last_of("\\/");
  if (cut == std::string_view::npos) return ".";
  return directory.substr(0, cut == 0 ? 1 : cut);
}

// Whether two statuses are of one file.
bool SameFile(const struct statx& a, const struct statx& b) {
  return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor &&
         a.stx_ino == b.stx_ino;
}

// Whether the walk may enter the directory with status `self`, whose name is
// in the directory `holder` (-1: its parent, found by its ".."): the last
// step of the look-up of a search's directory, judged as every step of a
// look-up is (JudgeStep in path_lookup.h). An ordinary user may move a
// directory she does not own into her own directory (root's backup, under
// her desktop's name), but she could not have emptied it; and anyone may
// rename what a directory that others may write holds. `directory` is the
// listed directory as the pattern spells it, for the description in `*why`.
KorRc MayEnter(int holder, int self, const struct statx& selfStatus, uid_t user,
               std::string_view directory, std::optional<Refusal>* why) {
  struct stat parent;
  const int ok = holder >= 0 ? fstat(holder, &parent) : fstatat(self, "..", &parent, 0);
  if (ok != 0) return LastHostError();
  switch (JudgeStep(parent.st_uid, parent.st_mode, selfStatus.stx_uid, user, true)) {
    case UnsafeStep::kNone: return kNoError;
    case UnsafeStep::kOtherOwner:
      *why = NotEntered(NameIn(directory), selfStatus.stx_uid, parent.st_uid);
      break;
    case UnsafeStep::kOpenToRenames:
      *why = OpenToRenames(NameIn(directory), HolderOf(directory));
      break;
  }
  return kErrorAccessDenied;
}

}  // namespace

// A drive root, the host root, and every other place where a file system (or
// a bind-mounted part of one) begins.
bool LinuxServices::IsRootDirectory(int fd, const struct statx& dir) const {
  const bool isDriveRoot = makedev(dir.stx_dev_major, dir.stx_dev_minor) == driveRootDevice_ &&
                           dir.stx_ino == driveRootInode_;
  return isDriveRoot || IsMountRoot(fd, dir);
}

// Describes one listed name as far as a listing promises, its attributes
// and its name (and its size, which comes with them): no dates, whose local
// time costs more than the rest of an entry. 2 where the name has vanished
// since the listing; 206 where it is longer than an entry holds, which is
// known before the entry is looked at. The directory's own entry comes
// from the status its search took.
KorRc LinuxServices::DescribeEntry(const Search& search, const std::string& name,
                                   FindEntry* entry) const {
  *entry = FindEntry{};
  if (SetEntryName(name, entry) != kNoError) {
    refusal_ = Refusal{RefusalKind::kNameTooLong,
                       kErrorNameTooLong,
                       {std::to_string(name.size()), std::to_string(kEntryNameMax)}};
    return kErrorNameTooLong;
  }
  const int directory = search.fd;
  struct statx sx = search.self;
  if (name != "." && statx(directory, name.c_str(), AT_SYMLINK_NOFOLLOW, kStatxEntry, &sx) != 0) {
    return kErrorFileNotFound;
  }
  // A link is listed as a file, whatever it points to.
  const bool link = S_ISLNK(sx.stx_mode);
  const bool dots = name == "." || name == "..";
  const DosAttrib said = dots || link ? DosAttrib{} : entryDosRecords_.Read(directory, name).said;
  entry->size = Clamp32(sx.stx_size);
  entry->allocatedSize = Clamp32(sx.stx_blocks * 512);
  entry->attributes = link ? 0 : ModeAttributes(sx.stx_mode) | said.attributes;
  if (!dots && name.front() == '.') entry->attributes |= kAttrHidden;
  return kNoError;
}

// The next listed entry that is still there and that the search's mask
// lets through, described now: what the caller gets is the entry as it is.
// 206 for a name that no entry holds, as the Windows layer answers: the
// next call goes on after it.
KorRc LinuxServices::FetchEntry(Search& search, FindEntry* buffer) {
  while (search.next < search.names.size()) {
    FindEntry entry;
    const KorRc rc = DescribeEntry(search, search.names[search.next++], &entry);
    if (rc == kErrorFileNotFound) continue;
    if (rc != kNoError) return rc;
    if ((entry.attributes & kMayHaveAttributes & ~search.mask) != 0) continue;
    *buffer = entry;
    return kNoError;
  }
  return kErrorNoMoreFiles;
}

// The directory that a search's pattern lists: the directory part of a
// text, looked up without following a link at its last name ("desk/",
// "desk//" and "desk/." would make the kernel follow a link called desk:
// the directory of a search is that name itself); or an entry of an open
// search, where it is.
KorRc LinuxServices::FindSearched(const KorPath& pattern, Found* found) const {
  if (pattern.kind() != KorPath::Kind::kText) return Find(pattern, false, found);
  const std::string_view text = pattern.text();
  const std::size_t cut = text.find_last_of("\\/");
  const std::string_view directory =
      cut == std::string_view::npos ? "." : text.substr(0, cut == 0 ? 1 : cut);
  return FindText(directory, false, found, true);
}

// Whether the name a hold keeps still names the directory it named when
// held: one put in its place since is not the held one.
bool LinuxServices::StillNamesTheHeld(const Search& hold) {
  struct statx now {};
  if (statx(hold.holder, hold.holderName.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &now) != 0) {
    return false;
  }
  return SameFile(now, hold.self);
}

KorRc LinuxServices::Hold(const KorPath& pattern, Search* hold) {
  Found found;
  const KorRc rc = FindSearched(pattern, &found);
  if (rc != kNoError) return rc == kErrorFileNotFound ? kErrorPathNotFound : rc;
  hold->holds = true;
  if (statx(found.directory(), found.name().c_str(), AT_SYMLINK_NOFOLLOW, kStatxWanted,
            &hold->self) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : LastHostError();
  }
  hold->holderName = found.name();
  hold->holder = found.TakeDirectory();
  return hold->holder < 0 ? LastHostError() : kNoError;
}

KorRc LinuxServices::StartSearch(const KorPath& pattern, FindAttributes mask, Search* started,
                                 FindEntry* first) {
  Search& search = *started;
  search.mask = mask.bits;
  const std::string wildcard(pattern.Wildcard());
  Found found;
  KorRc rc = FindSearched(pattern, &found);
  if (rc != kNoError) return rc == kErrorFileNotFound ? kErrorPathNotFound : rc;
  search.fd = openat(found.directory(), found.name().c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (search.fd < 0) {
    const bool notADirectory = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    return notADirectory ? kErrorPathNotFound : LastHostError();
  }
  if (statx(search.fd, "", AT_EMPTY_PATH, kStatxWanted, &search.self) != 0) rc = LastHostError();
  // A held directory is searched only while it is the one held.
  const auto held =
      pattern.kind() == KorPath::Kind::kListed ? searches_.find(pattern.search()) : searches_.end();
  if (rc == kNoError && held != searches_.end() && !SameFile(search.self, held->second.self)) {
    rc = kErrorPathNotFound;
  }
  // Where the path ends in "." or "..", what holds the directory is its parent.
  const bool named = found.name() != "." && found.name() != "..";
  if (rc == kNoError) {
    // The directory as the pattern spells it: the text before its wildcard.
    const std::string_view text = pattern.text();
    const std::string_view directory = text.substr(0, text.size() - wildcard.size());
    rc = MayEnter(named ? found.directory() : -1, search.fd, search.self, user_, directory,
                  &refusal_);
  }
  if (rc == kNoError) rc = ListNames(search.fd, wildcard, &search.names);
  if (rc == kNoError && !IsRootDirectory(search.fd, search.self) && MatchesPattern(wildcard, ".")) {
    search.names.insert(search.names.begin(), {".", ".."});
  }
  if (rc == kNoError) rc = FetchEntry(search, first);
  if (rc != kNoError) {
    close(search.fd);
    search.fd = -1;
  }
  return rc;
}

KorRc LinuxServices::EndSearch(Search& search) {
  const bool released = search.holder < 0 || close(search.holder) == 0;
  return (search.fd < 0 || close(search.fd) == 0) && released ? kNoError : LastHostError();
}

}  // namespace kelvarix
