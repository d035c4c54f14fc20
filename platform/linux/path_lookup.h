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

// A link that binds what a look-up reaches to one user's files: that user,
// and for the description of a refusal the link's own owner and the directory it
// was found in, as the look-up spelled it.
struct LinkHand {
  uid_t bound = 0;
  uid_t owner = 0;
  std::string directory;
};

// The refusal of what such a link led to, or a ".." after it climbed to
// (`kind`), though it is not the bound user's.
inline Refusal LedElsewhere(const LinkHand& hand,
                            RefusalKind kind = RefusalKind::kLinkLedElsewhere) {
  return {kind, kErrorAccessDenied, {hand.bound, hand.owner, hand.directory}};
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
    return hand_ ? std::optional<uid_t>(hand_->bound) : std::nullopt;
  }
  // The link that binds it so, for the description of a refusal.
  const std::optional<LinkHand>& hand() const { return hand_; }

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
  std::optional<LinkHand> hand_;
};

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
  KorRc Find(int base, std::string_view path, bool followLast, Found* found,
             std::optional<Refusal>* why = nullptr, std::string_view baseText = {}) const;

  // Whether an object with status `st`, found at the end of a look-up,
  // satisfies what the look-up demands of it.
  static bool Allowed(const Found& found, const struct stat& st) {
    return !found.owner() || *found.owner() == st.st_uid;
  }

 private:
  class Walk;

  int hostRoot_;
  uid_t user_;
};

}  // namespace kelvarix
