// How a path that the program was given is looked up: one name at a time
// from an open directory, every symbolic link followed by the program
// itself, under two rules that hold whatever the system's own settings are.
// A restore runs as root in directories that ordinary users own; a link that
// such a user planted must not carry root to what she could not change
// herself.
//
//   - In a sticky directory that others may write (/tmp), a link is
//     followed only when it belongs to the user running the program or to
//     the directory's owner (the kernel's own rule for such links, which
//     never applies to a link the program follows itself).
//   - A link leads only to what whoever could have planted it owns: its own
//     owner, and the owner of the directory it was found in, unless that is
//     root or the user running the program. The object where its text ends
//     must be theirs, and so must every directory that a ".." climbs to
//     above that object afterwards (".." is the parent of where the link
//     led, as the kernel takes it). So in a directory that others may write
//     (a user's shared directory, root's directory for a group) another
//     user's link leads nowhere but to that user's own files.
//
// A ".." taken below where the walk started leads back to the directory
// the walk came down from, or the look-up is refused: a directory that its
// owner renamed elsewhere meanwhile cannot carry the walk to its new parent.
//
// Every step into a directory is judged too (JudgeStep): a step that
// someone other than the user running the program could have arranged, by
// moving a directory in or by renaming what a directory holds, is refused
// wherever it lies in the path, links or none.
//
// A refused step gives 5, as the kernel's refusal of a link does, and says
// which rule refused it, whose link, and where the look-up stood.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/kor_types.h"
#include "platform/linux/host_errors.h"

namespace kelvarix {

// A link's binding: what a link that someone could have planted leads to
// must be the files of that one user (`boundTo`), by the second rule
// above. For the description of a refusal it keeps the link's own owner
// and the directory it was found in, as the look-up spelled it.
struct LinkBinding {
  uid_t boundTo = 0;
  uid_t linkOwner = 0;
  std::string directory;
};

// The refusal of what such a link led to, or a ".." after it climbed to
// (`kind`), though it is not the bound user's.
inline Refusal LedElsewhere(const LinkBinding& binding,
                            RefusalKind kind = RefusalKind::kLinkLedElsewhere) {
  return {kind, kErrorAccessDenied, {binding.boundTo, binding.linkOwner, binding.directory}};
}

// Where a look-up ended: the directory that holds the last name, and that
// name ("." where the path names a directory by a trailing "/", "." or
// ".."). The directory is owned unless it was lent (a search's own).
class Found {
 public:
  Found() = default;
  Found(int directory, std::string name, bool owned)
      : directory_(directory), owned_(owned), name_(std::move(name)) {}
  ~Found() { Reset(); }
  Found(Found&& other) noexcept { *this = std::move(other); }
  Found& operator=(Found&& other) noexcept;

  int directory() const { return directory_; }
  const std::string& name() const { return name_; }
  // Whether the last name came from a link's text.
  bool viaLink() const { return viaLink_; }
  // Set where a link of another user led to the last name: what is there
  // must belong to this user. Checked again on what is opened, so that a
  // name swapped after the look-up is caught.
  std::optional<uid_t> owner() const {
    return binding_ ? std::optional<uid_t>(binding_->boundTo) : std::nullopt;
  }
  // The link that binds it so, for the description of a refusal.
  const std::optional<LinkBinding>& binding() const { return binding_; }

  // A descriptor of the directory that the caller owns (a lent one is
  // duplicated); -1 with errno set when that fails.
  int TakeDirectory();

 private:
  friend class PathLookup;
  void Reset();

  int directory_ = -1;
  bool owned_ = false;
  std::string name_;
  bool viaLink_ = false;
  std::optional<LinkBinding> binding_;
};

// Why a step of a look-up or of a tree walk from one directory to another
// is one that someone else could have arranged:
//   - kOtherOwner: it leaves a directory of an ordinary user (neither root
//     nor the user running the program) for a directory of someone else,
//     root included. She may have moved that directory in (root's backup
//     folder, renamed to her desktop's name), or moved her own directory
//     above it, but she could not have changed what it holds.
//   - kOpenToRenames: it enters an entry of a directory that others may
//     write and that is not sticky, whoever owns it: anyone may rename what
//     it holds, so its names say nothing about what they name.
enum class UnsafeStep { kNone, kOtherOwner, kOpenToRenames };

// Judges the step from the directory owned by `fromOwner` with mode
// `fromMode` into the directory owned by `toOwner`, taken by `user`.
// `intoEntry`: the step enters one of the first directory's entries (not
// its ".."), where what the first directory's writers may rename counts.
UnsafeStep JudgeStep(uid_t fromOwner, mode_t fromMode, uid_t toOwner, uid_t user, bool intoEntry);

// The refusals of such a step into the directory named `entered`:
// kOtherOwner, with the two owners; kOpenToRenames, with the directory
// `holder` that holds it, as the path spells it.
Refusal NotEntered(std::string_view entered, uid_t enteredOwner, uid_t holderOwner);
Refusal OpenToRenames(std::string_view entered, std::string_view holder);

// The kernel's own files, which show processes, devices and settings as
// files that belong to whoever they concern: a user's process shows its
// files as hers. None of them is a user's file to binding to root. Returns the
// name of the kernel's file system that holds what `fd` names, or nullptr
// for an ordinary one.
const char* KernelFileSystemOf(int fd);
// What KernelFileSystemOf's refusal names for a device node.
inline constexpr const char* kDeviceNode = "a device";

// The refusal of what such a link led into: the kernel's file system
// `kernels` (or a device).
inline Refusal LedIntoTheKernels(const LinkBinding& binding, const char* kernels) {
  return {RefusalKind::kKernelFiles,
          kErrorAccessDenied,
          {std::string(kernels), binding.linkOwner, binding.directory}};
}

// Whether a look-up judges its steps. Only a look-up that acts on nothing
// it reaches goes without (the erase's existence test, which moves the
// current directory on to its drive's root at once).
enum class StepRule { kJudged, kUnjudged };

class PathLookup {
 public:
  // `hostRoot`: where absolute paths and absolute link texts begin; `user`:
  // who runs the program (its file-system user).
  PathLookup(int hostRoot, uid_t user) : hostRoot_(hostRoot), user_(user) {}

  // Looks `path` ("/" separators; absolute, or relative to the directory
  // `base`) up. Every directory on the way is entered without letting the
  // kernel follow a link; links are followed here, at most 40 of them. With
  // `followLast` a last name that is a link is followed too; without, the
  // last name is left as it is. Returns 0 and where it ended (the last name
  // need not exist), 3 when a directory on the way is missing or is no
  // directory, 5 for a refused link (and why in `*why`, if given, naming the
  // directories as `path` spells them, from `baseText` for `base`: "" for
  // the directory the program started in), else the host's code.
  // `steps` says whether each step into a directory is judged (JudgeStep).
  KorRc Find(int base, std::string_view path, bool followLast, Found* found,
             std::optional<Refusal>* why = nullptr, std::string_view baseText = {},
             StepRule steps = StepRule::kJudged) const;

  // Whether what `fd` has open (status `st`), found at the end of the
  // look-up `found`, satisfies what the look-up demands of it: where a
  // user's link led there, it is hers and none of the kernel's own files.
  // Checked on what is opened, so that a name swapped after the look-up is
  // caught. 0, or 5 and why in `*why`.
  static KorRc Admit(const Found& found, int fd, const struct stat& st,
                     std::optional<Refusal>* why);

 private:
  class Walk;

  int hostRoot_;
  uid_t user_;
};

}  // namespace kelvarix
