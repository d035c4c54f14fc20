#include "platform/linux/path_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <set>
#include <vector>

#include "platform/linux/host_errors.h"

namespace kelvarix {

namespace {

constexpr int kMaxLinks = 40;  // as many as the kernel follows in one path

// One step still to take: a name, or the point where a link's text has been
// walked (`landing`), with the owner of the directory the link was found in
// where the second rule binds that link.
struct Step {
  std::string name;
  bool landing = false;
  std::optional<uid_t> ledBy;

  static Step Name(std::string_view text) { return {std::string(text), false, std::nullopt}; }
  static Step Landing(std::optional<uid_t> owner) { return {std::string(), true, owner}; }
};

// The names of `path`, "" and "." parts left out but for a last "." where
// the path ends in a separator or a "." part: it then names a directory.
std::deque<Step> NamesOf(std::string_view path) {
  std::deque<Step> names;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != ".") names.push_back(Step::Name(name));
    at = end + 1;
  }
  const bool endsInDirectory = path.ends_with('/') || path == "." || path.ends_with("/.");
  if (endsInDirectory && !names.empty() && names.back().name != "..")
    names.push_back(Step::Name("."));
  if (names.empty()) names.push_back(Step::Name("."));
  return names;
}

bool Sticky(const struct stat& directory) {
  return (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
}

bool SameDirectory(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Found& Found::operator=(Found&& other) noexcept {
  if (this == &other) return *this;
  Reset();
  directory_ = other.directory_;
  owned_ = other.owned_;
  name_ = std::move(other.name_);
  viaLink_ = other.viaLink_;
  owner_ = other.owner_;
  other.directory_ = -1;
  other.owned_ = false;
  return *this;
}

void Found::Reset() {
  if (owned_ && directory_ >= 0) close(directory_);
  directory_ = -1;
  owned_ = false;
}

int Found::TakeDirectory() {
  if (owned_) {
    owned_ = false;
    return directory_;
  }
  return fcntl(directory_, F_DUPFD_CLOEXEC, 0);
}

// One look-up. `current_` is the directory it stands in; `cameFrom_` the
// directories it went down from to get there, so that a ".." leads back to
// the one it came from and nowhere else (a user may rename the directory
// she owns meanwhile, and its ".." with it); `ledBy_` the user whose link
// led there and `depth_` the names taken below that point, so that a ".."
// climbing above it is held to that user's rule.
class PathLookup::Walk {
 public:
  explicit Walk(const PathLookup& rules) : rules_(rules) {}
  ~Walk() {
    if (current_ >= 0) close(current_);
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  KorRc Run(int base, std::string_view path, bool followLast, Found* found) {
    steps_ = NamesOf(path);
    names_ = steps_.size();
    if (!MoveTo(fcntl(path.starts_with('/') ? rules_.hostRoot_ : base, F_DUPFD_CLOEXEC, 0))) {
      return LastHostError();
    }
    while (!steps_.empty()) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      KorRc rc = kNoError;
      if (step.landing) {
        rc = Land(step.ledBy);
      } else {
        const bool last = --names_ == 0;
        if (step.name == ".") {
          if (last) return EndAt(".", found);
        } else if (step.name == "..") {
          rc = Up();
          if (rc == kNoError && last) return EndAt(".", found);
        } else if (last && !followLast) {
          return EndAt(step.name, found);
        } else {
          bool ended = false;
          rc = Enter(step.name, last, &ended);
          if (rc == kNoError && ended) return EndAt(step.name, found);
        }
      }
      if (rc != kNoError) return rc;
    }
    return kErrorPathNotFound;  // not reached: the last name ends the walk
  }

 private:
  bool MoveTo(int directory) {
    if (directory < 0) return false;
    if (current_ >= 0) close(current_);
    current_ = directory;
    return true;
  }

  KorRc OwnerOfCurrent(uid_t* owner) const {
    struct stat st;
    if (fstat(current_, &st) != 0) return LastHostError();
    *owner = st.st_uid;
    return kNoError;
  }

  // Where a link's text has been walked: what it led to must be its
  // directory owner's, where the second rule binds it.
  KorRc Land(const std::optional<uid_t>& ledBy) {
    if (ledBy) {
      uid_t owner = 0;
      const KorRc rc = OwnerOfCurrent(&owner);
      if (rc != kNoError) return rc;
      if (owner != *ledBy) return kErrorAccessDenied;
    }
    ledBy_ = ledBy;
    depth_ = 0;
    return kNoError;
  }

  // ".." is the parent of where the walk stands, as the kernel takes it.
  // Below where the walk started (or an absolute link put it) that must be
  // the directory it came down from: a directory renamed elsewhere since
  // would carry the walk to its new parent, which the path never named.
  KorRc Up() {
    const int parent = openat(current_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return LastHostError();
    if (!cameFrom_.empty()) {
      const struct stat expected = cameFrom_.back();
      cameFrom_.pop_back();
      struct stat found;
      if (fstat(parent, &found) != 0 || !SameDirectory(found, expected)) {
        close(parent);
        return kErrorAccessDenied;
      }
    }
    MoveTo(parent);
    if (!ledBy_) return kNoError;
    if (depth_ > 0) {
      --depth_;
      return kNoError;
    }
    return Land(ledBy_);
  }

  // Takes the name `name`: enters a directory, follows a link; `*ended`
  // when it is the last name and no link to follow (or missing).
  KorRc Enter(const std::string& name, bool last, bool* ended) {
    const int fd = openat(current_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT && last) {
        *ended = true;
        return kNoError;
      }
      return errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : LastHostError();
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const KorRc rc = LastHostError();
      close(fd);
      return rc;
    }
    if (S_ISLNK(st.st_mode)) {
      const KorRc rc = Follow(fd, st);
      close(fd);
      return rc;
    }
    if (last || !S_ISDIR(st.st_mode)) {
      close(fd);
      *ended = last;
      return last ? kNoError : kErrorPathNotFound;
    }
    struct stat here;
    if (fstat(current_, &here) != 0) {
      const KorRc rc = LastHostError();
      close(fd);
      return rc;
    }
    cameFrom_.push_back(here);
    MoveTo(fd);
    if (ledBy_) ++depth_;
    return kNoError;
  }

  // The user whose files alone the link found in `directory` may lead to,
  // if any: whoever could have planted it. A link's owner made it, and the
  // directory's owner may have put it there; root and the user running the
  // program bind nothing. Nothing is both users' at once: 5.
  KorRc BoundOwner(const struct stat& directory, uid_t linkOwner,
                   std::optional<uid_t>* bound) const {
    const auto binds = [this](uid_t owner) { return owner != rules_.user_ && owner != 0; };
    const uid_t directoryOwner = directory.st_uid;
    if (binds(linkOwner) && binds(directoryOwner) && linkOwner != directoryOwner) {
      return kErrorAccessDenied;
    }
    if (binds(linkOwner)) {
      *bound = linkOwner;
    } else if (binds(directoryOwner)) {
      *bound = directoryOwner;
    }
    return kNoError;
  }

  // Follows the link open (as itself) on `link`, found in the directory the
  // walk stands in, if the rules let it.
  KorRc Follow(int link, const struct stat& linkStatus) {
    if (++links_ > kMaxLinks) return CodeOfHostError(ELOOP);
    struct stat directory;
    if (fstat(current_, &directory) != 0) return LastHostError();
    const uid_t linkOwner = linkStatus.st_uid;
    if (Sticky(directory) && linkOwner != rules_.user_ && linkOwner != directory.st_uid) {
      return kErrorAccessDenied;
    }
    std::optional<uid_t> bound;
    const KorRc rule = BoundOwner(directory, linkOwner, &bound);
    if (rule != kNoError) return rule;
    char text[PATH_MAX];
    const ssize_t length = readlinkat(link, "", text, sizeof text);
    if (length < 0) return LastHostError();
    if (static_cast<std::size_t>(length) >= sizeof text) return CodeOfHostError(ENAMETOOLONG);
    const std::string_view target(text, static_cast<std::size_t>(length));
    if (target.empty()) return kErrorPathNotFound;

    steps_.push_front(Step::Landing(bound));
    std::deque<Step> names = NamesOf(target);
    names_ += names.size();
    steps_.insert(steps_.begin(), names.begin(), names.end());
    // A link's text is judged where it ends, not along the way.
    ledBy_.reset();
    if (target.front() == '/') {
      if (!MoveTo(fcntl(rules_.hostRoot_, F_DUPFD_CLOEXEC, 0))) return LastHostError();
      cameFrom_.clear();  // the walk starts again, at the root
    }
    return kNoError;
  }

  // The walk ends at `name` in the directory it stands in. Links whose text
  // ended there bind what is there to their owners.
  KorRc EndAt(const std::string& name, Found* found) {
    std::set<uid_t> owners;
    bool viaLink = false;
    for (const Step& step : steps_) {
      viaLink = viaLink || step.landing;
      if (step.ledBy) owners.insert(*step.ledBy);
    }
    if (owners.size() > 1) return kErrorAccessDenied;
    if (!owners.empty()) {
      struct stat st;
      if (fstatat(current_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? kErrorAccessDenied : LastHostError();
      }
      if (st.st_uid != *owners.begin()) return kErrorAccessDenied;
    }
    *found = Found(current_, name, true);
    current_ = -1;
    found->viaLink_ = viaLink;
    if (!owners.empty()) found->owner_ = *owners.begin();
    return kNoError;
  }

  const PathLookup& rules_;
  int current_ = -1;
  std::deque<Step> steps_;
  std::size_t names_ = 0;  // the names among steps_
  int links_ = 0;
  std::vector<struct stat> cameFrom_;
  std::optional<uid_t> ledBy_;
  std::size_t depth_ = 0;
};

KorRc PathLookup::Find(int base, std::string_view path, bool followLast, Found* found) const {
  if (path.empty()) return kErrorFileNotFound;
  // The kernel's own limit for a path it is given, kept for the paths the
  // program is given.
  if (path.size() >= PATH_MAX) return CodeOfHostError(ENAMETOOLONG);
  Walk walk(*this);
  return walk.Run(base, path, followLast, found);
}

}  // namespace kelvarix
