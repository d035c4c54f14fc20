#include "platform/linux/path_lookup.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "platform/linux/host_errors.h"

namespace kelvarix {

namespace {

constexpr int kMaxLinks = 40;  // as many as the kernel follows in one path

// One step still to take: a name, or the point where a link's text has been
// walked (`linkEnd`), with the link's binding where the second rule binds it.
struct Step {
  std::string name;
  bool linkEnd = false;
  std::optional<LinkBinding> binding;

  static Step Name(std::string_view text) { return {std::string(text), false, std::nullopt}; }
  static Step LinkEnd(std::optional<LinkBinding> binding) {
    return {std::string(), true, std::move(binding)};
  }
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

// `name` appended to the directory text `place` as a path spells it.
void AppendName(std::string* place, std::string_view name) {
  if (!place->empty() && place->back() != '/') place->push_back('/');
  place->append(name);
}

// A directory text as a person reads it: the start directory is ".".
std::string Shown(std::string_view place) {
  return place.empty() ? std::string(".") : std::string(place);
}

}  // namespace

UnsafeStep JudgeStep(uid_t fromOwner, mode_t fromMode, uid_t toOwner, uid_t user, bool intoEntry) {
  const bool anOrdinaryUsers = fromOwner != 0 && fromOwner != user;
  if (anOrdinaryUsers && toOwner != fromOwner) return UnsafeStep::kOtherOwner;
  const bool openToRenames = (fromMode & S_IWOTH) != 0 && (fromMode & S_ISVTX) == 0;
  if (intoEntry && openToRenames) return UnsafeStep::kOpenToRenames;
  return UnsafeStep::kNone;
}

Refusal NotEntered(std::string_view entered, uid_t enteredOwner, uid_t holderOwner) {
  return {RefusalKind::kNotEntered,
          kErrorAccessDenied,
          {std::string(entered), enteredOwner, holderOwner, holderOwner}};
}

Refusal OpenToRenames(std::string_view entered, std::string_view holder) {
  return {
      RefusalKind::kOpenToRenames, kErrorAccessDenied, {std::string(entered), std::string(holder)}};
}

const char* KernelFileSystemOf(int fd) {
  // configfs's number is not in the headers: the kernel's value.
  static constexpr struct {
    unsigned long magic;
    const char* name;
  } kKernels[] = {
      {PROC_SUPER_MAGIC, "proc"},       {SYSFS_MAGIC, "sysfs"},
      {CGROUP_SUPER_MAGIC, "cgroup"},   {CGROUP2_SUPER_MAGIC, "cgroup2"},
      {DEBUGFS_MAGIC, "debugfs"},       {TRACEFS_MAGIC, "tracefs"},
      {SECURITYFS_MAGIC, "securityfs"}, {0x62656570UL, "configfs"},
      {EFIVARFS_MAGIC, "efivarfs"},     {BPF_FS_MAGIC, "bpf"},
  };
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return nullptr;
  for (const auto& kernel : kKernels) {
    if (static_cast<unsigned long>(fs.f_type) == kernel.magic) return kernel.name;
  }
  return nullptr;
}

Found& Found::operator=(Found&& other) noexcept {
  if (this == &other) return *this;
  Reset();
  directory_ = other.directory_;
  owned_ = other.owned_;
  name_ = std::move(other.name_);
  viaLink_ = other.viaLink_;
  binding_ = std::move(other.binding_);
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

// One look-up. `current_` is the directory it stands in, `place_` that
// directory as the path spells it (for the description of a refusal); `cameFrom_`
// the directories it went down from to get there, so that a ".." leads back
// to the one it came from and nowhere else (a user may rename the directory
// she owns meanwhile, and its ".." with it); `binding_` the link whose rule
// binds where it led and `depth_` the names taken below that point, so
// that a ".." climbing above it is held to that rule.
class PathLookup::Walk {
 public:
  Walk(const PathLookup& rules, StepRule steps, std::optional<Refusal>* why,
       std::string_view baseText)
      : rules_(rules), stepRule_(steps), why_(why), place_(baseText) {}
  ~Walk() {
    if (current_ >= 0) close(current_);
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  KorRc Run(int base, std::string_view path, bool followLast, Found* found) {
    steps_ = NamesOf(path);
    names_ = steps_.size();
    // assign, not = "/": GCC 12 at -O3 warns of an overlap that cannot be.
    if (path.starts_with('/')) place_.assign(1, '/');
    if (!MoveTo(fcntl(path.starts_with('/') ? rules_.hostRoot_ : base, F_DUPFD_CLOEXEC, 0))) {
      return LastHostError();
    }
    while (!steps_.empty()) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      KorRc rc = kNoError;
      if (step.linkEnd) {
        rc = AtTheLinksEnd(step.binding, RefusalKind::kLinkLedElsewhere);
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

  // Says why the look-up is refused, where it is asked to.
  KorRc Refuse(RefusalKind kind, std::vector<RefusalValue> values) const {
    if (why_ != nullptr) *why_ = Refusal{kind, kErrorAccessDenied, std::move(values)};
    return kErrorAccessDenied;
  }
  KorRc RefuseFor(RefusalKind kind, const LinkBinding& binding) const {
    if (why_ != nullptr) *why_ = LedElsewhere(binding, kind);
    return kErrorAccessDenied;
  }
  KorRc RefuseInto(const char* kernels, const LinkBinding& binding) const {
    if (why_ != nullptr) *why_ = LedIntoTheKernels(binding, kernels);
    return kErrorAccessDenied;
  }

  // Judges the step from the directory the walk stands in (status `here`)
  // into its entry `name`, a directory of status `there`.
  KorRc JudgeEntry(const struct stat& here, const struct stat& there,
                   const std::string& name) const {
    if (stepRule_ == StepRule::kUnjudged) return kNoError;
    switch (JudgeStep(here.st_uid, here.st_mode, there.st_uid, rules_.user_, true)) {
      case UnsafeStep::kNone: return kNoError;
      case UnsafeStep::kOtherOwner: return Refuse(NotEntered(name, there.st_uid, here.st_uid));
      case UnsafeStep::kOpenToRenames: return Refuse(OpenToRenames(name, Shown(place_)));
    }
    return kErrorAccessDenied;
  }
  KorRc Refuse(Refusal refusal) const {
    if (why_ != nullptr) *why_ = std::move(refusal);
    return kErrorAccessDenied;
  }

  // Where a link's text has been walked (or a ".." climbed above that
  // point, `kind` then says so): what it led to must belong to the user the
  // link binds it to, where the second rule binds it.
  KorRc AtTheLinksEnd(const std::optional<LinkBinding>& binding, RefusalKind kind) {
    if (binding) {
      uid_t owner = 0;
      const KorRc rc = OwnerOfCurrent(&owner);
      if (rc != kNoError) return rc;
      if (owner != binding->boundTo) return RefuseFor(kind, *binding);
      if (const char* kernels = KernelFileSystemOf(current_)) return RefuseInto(kernels, *binding);
    }
    binding_ = binding;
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
    if (cameFrom_.empty()) {
      const KorRc rc = JudgeClimb(parent);
      if (rc != kNoError) {
        close(parent);
        return rc;
      }
      AppendName(&place_, "..");
    } else {
      const Descent expected = cameFrom_.back();
      cameFrom_.pop_back();
      struct stat found;
      if (fstat(parent, &found) != 0 || !SameDirectory(found, expected.from)) {
        close(parent);
        return Refuse(RefusalKind::kDotDotMoved,
                      {Shown(place_), Shown(place_.substr(0, expected.placeLength))});
      }
      place_.resize(expected.placeLength);
    }
    MoveTo(parent);
    if (!binding_) return kNoError;
    if (depth_ > 0) {
      --depth_;
      return kNoError;
    }
    return AtTheLinksEnd(binding_, RefusalKind::kClimbedElsewhere);
  }

  // A ".." above where the walk started leaves the directory it stands in
  // for its parent, `parent`: from an ordinary user's directory, only to
  // another of hers, since she may have moved hers there.
  KorRc JudgeClimb(int parent) const {
    if (stepRule_ == StepRule::kUnjudged) return kNoError;
    struct stat here, above;
    if (fstat(current_, &here) != 0 || fstat(parent, &above) != 0) return LastHostError();
    if (JudgeStep(here.st_uid, here.st_mode, above.st_uid, rules_.user_, false) ==
        UnsafeStep::kNone) {
      return kNoError;
    }
    return Refuse(RefusalKind::kClimbedToAnotherOwner, {Shown(place_), here.st_uid, above.st_uid});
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
    KorRc rc = fstat(current_, &here) == 0 ? kNoError : LastHostError();
    if (rc == kNoError) rc = JudgeEntry(here, st, name);
    if (rc != kNoError) {
      close(fd);
      return rc;
    }
    cameFrom_.push_back({here, place_.size()});
    AppendName(&place_, name);
    MoveTo(fd);
    if (binding_) ++depth_;
    return kNoError;
  }

  // The user whose files alone the link found in `directory` may lead to,
  // if any: whoever could have planted it. A link's owner made it, and the
  // directory's owner may have put it there; root and the user running the
  // program bind nothing. Nothing is both users' at once: 5.
  KorRc BoundOwner(const struct stat& directory, uid_t linkOwner,
                   std::optional<LinkBinding>* bound) const {
    const auto binds = [this](uid_t owner) { return owner != rules_.user_ && owner != 0; };
    const uid_t directoryOwner = directory.st_uid;
    if (binds(linkOwner) && binds(directoryOwner) && linkOwner != directoryOwner) {
      return Refuse(RefusalKind::kLinkOfTwoUsers, {directoryOwner, linkOwner, Shown(place_)});
    }
    if (binds(linkOwner)) {
      *bound = LinkBinding{linkOwner, linkOwner, Shown(place_)};
    } else if (binds(directoryOwner)) {
      *bound = LinkBinding{directoryOwner, linkOwner, Shown(place_)};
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
      return Refuse(RefusalKind::kStickyLink, {rules_.user_, linkOwner, Shown(place_)});
    }
    std::optional<LinkBinding> bound;
    const KorRc rule = BoundOwner(directory, linkOwner, &bound);
    if (rule != kNoError) return rule;
    char text[PATH_MAX];
    const ssize_t length = readlinkat(link, "", text, sizeof text);
    if (length < 0) return LastHostError();
    if (static_cast<std::size_t>(length) >= sizeof text) return CodeOfHostError(ENAMETOOLONG);
    const std::string_view target(text, static_cast<std::size_t>(length));
    if (target.empty()) return kErrorPathNotFound;

    steps_.push_front(Step::LinkEnd(std::move(bound)));
    std::deque<Step> names = NamesOf(target);
    names_ += names.size();
    steps_.insert(steps_.begin(), names.begin(), names.end());
    // A link's text is judged where it ends, not along the way.
    binding_.reset();
    if (target.front() == '/') {
      if (!MoveTo(fcntl(rules_.hostRoot_, F_DUPFD_CLOEXEC, 0))) return LastHostError();
      cameFrom_.clear();  // the walk starts again, at the root
      place_.assign(1, '/');
    }
    return kNoError;
  }

  // The walk ends at `name` in the directory it stands in. Links whose text
  // ended there bind what is there to their users: one user's file at most,
  // and nothing where it is missing.
  KorRc EndAt(const std::string& name, Found* found) {
    std::vector<const LinkBinding*> bindings;
    bool viaLink = false;
    for (const Step& step : steps_) {
      viaLink = viaLink || step.linkEnd;
      if (step.binding) bindings.push_back(&*step.binding);
    }
    if (!bindings.empty()) {
      const int object = openat(current_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (object < 0) {
        if (errno != ENOENT) return LastHostError();
        return RefuseFor(RefusalKind::kLinkLedElsewhere, *bindings.front());
      }
      struct stat st;
      const bool described = fstat(object, &st) == 0;
      const char* kernels = described ? KernelFileSystemOf(object) : nullptr;
      close(object);
      if (!described) return LastHostError();
      for (const LinkBinding* binding : bindings) {
        if (st.st_uid != binding->boundTo)
          return RefuseFor(RefusalKind::kLinkLedElsewhere, *binding);
      }
      if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) kernels = kDeviceNode;
      if (kernels != nullptr) return RefuseInto(kernels, *bindings.front());
    }
    *found = Found(current_, name, true);
    current_ = -1;
    found->viaLink_ = viaLink;
    if (!bindings.empty()) found->binding_ = *bindings.front();
    return kNoError;
  }

  // A directory the walk went down from, and the length of its text.
  struct Descent {
    struct stat from;
    std::size_t placeLength;
  };

  const PathLookup& rules_;
  const StepRule stepRule_;
  std::optional<Refusal>* why_;
  std::string place_;
  int current_ = -1;
  std::deque<Step> steps_;
  std::size_t names_ = 0;  // the names among steps_
  int links_ = 0;
  std::vector<Descent> cameFrom_;
  std::optional<LinkBinding> binding_;
  std::size_t depth_ = 0;
};

KorRc PathLookup::Admit(const Found& found, int fd, const struct stat& st,
                        std::optional<Refusal>* why) {
  if (!found.binding()) return kNoError;
  const LinkBinding& binding = *found.binding();
  if (st.st_uid != binding.boundTo) {
    *why = LedElsewhere(binding);
    return kErrorAccessDenied;
  }
  const char* kernels =
      S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? kDeviceNode : KernelFileSystemOf(fd);
  if (kernels == nullptr) return kNoError;
  *why = LedIntoTheKernels(binding, kernels);
  return kErrorAccessDenied;
}

KorRc PathLookup::Find(int base, std::string_view path, bool followLast, Found* found,
                       std::optional<Refusal>* why, std::string_view baseText,
                       StepRule steps) const {
  if (path.empty()) return kErrorFileNotFound;
  // The kernel's own limit for a path it is given, kept for the paths the
  // program is given.
  if (path.size() >= PATH_MAX) return CodeOfHostError(ENAMETOOLONG);
  Walk walk(*this, steps, why, baseText);
  return walk.Run(base, path, followLast, found);
}

}  // namespace kelvarix
