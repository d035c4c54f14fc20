#include "platform/linux/linux_services.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/linux/confinement.h"
#include "platform/linux/host_errors.h"
#include "platform/linux/host_paths.h"
#include "platform/status_dates.h"

namespace kelvarix {

namespace {

constexpr std::uint32_t kBootDriveC = 3;

// An entry of a listing is one name as the directory lists it: one that
// could lead elsewhere ("", ".", "..", or a "/" in it) names nothing.
bool IsOneName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Opens a directory that the layer resolves paths against; -1 and `why`
// when it cannot.
int OpenAnchor(const std::string& path, const char* role, std::string* why) {
  // O_PATH suffices, since the descriptor is only a starting point for look-ups and fstat; it asks
  // for no read permission on the directory.
  const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The constructor passes the same string for all three anchors, so the first failure is the one
  // reported.
  if (fd < 0 && why->empty()) *why = std::string(role) + " " + path + ": " + std::strerror(errno);
  return fd;
}

}  // namespace

LinuxServices::LinuxServices(const std::string& driveRoot, const std::string& startDirectory)
    : driveRootText_(driveRoot) {
  hostRoot_ = OpenAnchor("/", "cannot open the root directory", &startFailure_);
  user_ = geteuid();
  lookup_ = PathLookup(hostRoot_, user_);
  driveRoot_ = OpenAnchor(driveRoot, "cannot open the drive root", &startFailure_);
  struct stat root;
  if (driveRoot_ >= 0 && fstat(driveRoot_, &root) == 0) {
    driveRootDevice_ = root.st_dev;
    driveRootInode_ = root.st_ino;
  }
  startDirectory_ =
      OpenAnchor(startDirectory, "cannot open the directory it started in,", &startFailure_);
}

LinuxServices::~LinuxServices() {
  for (const auto& [handle, file] : files_) {
    if (file.recordFd >= 0 && file.recordFd != file.fd) close(file.recordFd);
    if (file.directory >= 0) close(file.directory);
    if (file.lastStepsFd >= 0) close(file.lastStepsFd);
    close(file.fd);
  }
  for (auto& [handle, search] : searches_) EndSearch(search);
  for (const auto& [block, size] : blocks_) UnmapBlock(block, size);
  if (hostRoot_ >= 0) close(hostRoot_);
  if (driveRoot_ >= 0) close(driveRoot_);
  if (startDirectory_ >= 0) close(startDirectory_);
}

// ---- Paths ----

LinuxServices::Location LinuxServices::Locate(std::string_view text) const {
  HostPath host = TranslatePath(std::string(text));
  switch (host.anchor) {
    case PathAnchor::kNoFile: return {startDirectory_, ""};
    case PathAnchor::kDriveRoot: return {driveRoot_, std::move(host.path)};
    case PathAnchor::kHostAbsolute: return {AT_FDCWD, std::move(host.path)};
    case PathAnchor::kStartDirectory: return {startDirectory_, std::move(host.path)};
  }
  return {startDirectory_, ""};
}

KorRc LinuxServices::Find(const KorPath& path, bool followLast, Found* found,
                          StepRule steps) const {
  refusal_.reset();
  if (path.kind() == KorPath::Kind::kText) {
    return FindText(path.text(), followLast, found, false, steps);
  }
  const auto search = searches_.find(path.search());
  if (search == searches_.end()) return kErrorInvalidHandle;
  if (path.kind() == KorPath::Kind::kListed) {
    const Search& listed = search->second;
    if (!listed.holds) {
      *found = Found(listed.fd, ".", false);
      return kNoError;
    }
    if (!StillNamesTheHeld(listed)) return kErrorFileNotFound;
    *found = Found(listed.holder, listed.holderName, false);
    return kNoError;
  }
  if (search->second.holds) return kErrorFileNotFound;  // it lists no entries
  if (!IsOneName(path.name())) return kErrorFileNotFound;
  *found = Found(search->second.fd, std::string(path.name()), false);
  return kNoError;
}

KorRc LinuxServices::FindText(std::string_view text, bool followLast, Found* found,
                              bool asDirectory, StepRule steps) const {
  refusal_.reset();
  Location location = Locate(text);
  if (asDirectory) location.path = WithoutTrailingSeparators(location.path);
  const std::string_view baseText =
      location.directory == driveRoot_ ? std::string_view(driveRootText_) : std::string_view();
  return lookup_.Find(location.directory, location.path, followLast, found, &refusal_, baseText,
                      steps);
}

KorRc LinuxServices::Refuse(RefusalKind kind, std::vector<RefusalValue> values) const {
  refusal_ = Refusal{kind, kErrorAccessDenied, std::move(values)};
  return kErrorAccessDenied;
}

// ---- Removal ----

// Removes the last name of `path` where the look-up ends, never following
// a link there.
KorRc LinuxServices::RemoveNamedFile(const KorPath& path) {
  Found found;
  const KorRc rc = Find(path, false, &found);
  if (rc != kNoError) return rc;
  if (unlinkat(found.directory(), found.name().c_str(), 0) == 0) return kNoError;
  return LastHostError();
}

// A held directory is removed from its holder, only while its name there
// still names it: its path is not looked up again, so a directory above it
// renamed or replaced by a link meanwhile changes nothing.
KorRc LinuxServices::RemoveNamedDirectory(const KorPath& path) {
  Found found;
  const KorRc rc = Find(path, false, &found);
  if (rc != kNoError) return rc;
  if (unlinkat(found.directory(), found.name().c_str(), AT_REMOVEDIR) == 0) return kNoError;
  return LastHostError();
}

KorRc LinuxServices::DeleteOpen(OpenFile& file) {
  if (file.directory < 0) return kErrorFileNotFound;
  return UnlinkWhileItNames(OpenedFileOf(file));
}

KorRc LinuxServices::UnlinkWhileItNames(const OpenedFile& file) {
  struct stat held, named;
  if (fstat(file.fd, &held) != 0) return LastHostError();
  if (fstatat(file.directory, file.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? kErrorFileNotFound : LastHostError();
  }
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return kErrorFileNotFound;
  if (unlinkat(file.directory, file.name.c_str(), 0) == 0) return kNoError;
  return errno == ENOENT ? kErrorFileNotFound : LastHostError();
}

// ---- Process ----

// Changing the current directory acts on nothing there, and the erase moves
// it on to the drive's root at once: its steps are not judged, so that a
// desktop a user moved below another owner's directory reaches the search,
// which refuses it before anything is touched.
KorRc LinuxServices::ChangeCurrentDirectory(const KorPath& path) {
  Found found;
  KorRc rc = Find(path, true, &found, StepRule::kUnjudged);
  if (rc != kNoError) return rc == kErrorFileNotFound ? kErrorPathNotFound : rc;
  const int fd = openat(found.directory(), found.name().c_str(),
                        O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const bool missing = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    return missing ? kErrorPathNotFound : LastHostError();
  }
  struct stat st;
  rc = fstat(fd, &st) == 0 ? PathLookup::Admit(found, fd, st, &refusal_) : LastHostError();
  if (rc == kNoError && fchdir(fd) != 0) rc = LastHostError();
  close(fd);
  return rc;
}

namespace {

// The system's own trees, which every job reads: /proc for the sharing
// checks and a handle's way back to its file, /sys for a device's sectors,
// /etc for the names of users, the libraries a program maps. Where a
// rescue system lacks one, it is left out.
constexpr const char* kSystemTrees[] = {"proc", "sys",   "etc",   "usr",
                                        "lib",  "lib64", "lib32", "libx32"};

}  // namespace

KorRc LinuxServices::ConfineJob(JobKind job, OpenFile* source, const KorPath& place) {
  if (!confinesJobs_) return kNoError;
  std::vector<Allowance> allowances;
  std::vector<int> held;
  const auto hold = [&](int fd, Allowed allowed) {
    if (fd < 0) return;
    held.push_back(fd);
    allowances.push_back({fd, allowed});
  };
  for (const char* tree : kSystemTrees) {
    hold(openat(hostRoot_, tree, O_PATH | O_DIRECTORY | O_CLOEXEC),
         Allowed::kRead | Allowed::kList);
  }
  // The terminal a watching person reads, should anything open it again.
  if (isatty(STDERR_FILENO) == 1) allowances.push_back({STDERR_FILENO, Allowed::kWrite});
  Found found;
  if (job == JobKind::kCopy) {
    allowances.push_back({source->fd, Allowed::kRead});
    // The directory that holds the file the destination names (behind a
    // link, the file's own): where the copy is made, read back, deleted.
    if (Find(place, true, &found) == kNoError) {
      allowances.push_back({found.directory(), Allowed::kRead | Allowed::kList | Allowed::kWrite |
                                                   Allowed::kTruncate | Allowed::kMakeFile |
                                                   Allowed::kRemoveFile});
    }
  } else {
    // The desktop as its search holds it, and of the directory above it
    // only the desktop's removal.
    const auto search =
        place.kind() == KorPath::Kind::kListed ? searches_.find(place.search()) : searches_.end();
    if (search == searches_.end() || search->second.holds) return kErrorInvalidHandle;
    const int desktop = search->second.fd;
    allowances.push_back({desktop, Allowed::kRead | Allowed::kList | Allowed::kRemoveFile |
                                       Allowed::kRemoveDirectory});
    hold(openat(desktop, "..", O_PATH | O_DIRECTORY | O_CLOEXEC), Allowed::kRemoveDirectory);
  }
  ConfineTo(allowances);
  for (const int fd : held) close(fd);
  return kNoError;
}

KorRc LinuxServices::SystemValue(std::uint32_t index, std::uint32_t* value) {
  if (index == kSysBootDrive) {
    *value = kBootDriveC;
    return kNoError;
  }
  if (index != kSysVersionMajor && index != kSysVersionMinor) return kErrorInvalidParameter;
  struct utsname name;
  if (uname(&name) != 0) return LastHostError();
  char* end = nullptr;
  const unsigned long major = std::strtoul(name.release, &end, 10);
  const unsigned long minor = *end == '.' ? std::strtoul(end + 1, nullptr, 10) : 0;
  *value = static_cast<std::uint32_t>(index == kSysVersionMajor ? major * 10 : minor);
  return kNoError;
}

// Pages of their own, zero-filled and taken up at once (committed): a block
// begins on a page, as reads past the cache want it, and its pages are
// there before the first read into them, since a file system may serve a
// direct read into pages never touched from its cache (btrfs does).
void* LinuxServices::MapBlock(std::uint32_t size) {
  void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

KorRc LinuxServices::UnmapBlock(void* block, std::size_t size) {
  return munmap(block, size) == 0 ? kNoError : LastHostError();
}

std::string LinuxServices::DescribeCode(KorRc rc) const {
  return DescriptionOfCode(rc);
}

std::string LinuxServices::DescribeRefusal(const Refusal& refusal) const {
  return kelvarix::DescriptionOfRefusal(refusal, hostRoot_);
}

void LinuxServices::EndProcess(std::uint32_t code) {
  std::fflush(stdout);
  std::exit(static_cast<int>(code));
}

}  // namespace kelvarix
