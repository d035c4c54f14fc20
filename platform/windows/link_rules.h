// Which links a path may lead through. The program runs as an administrator
// in directories that ordinary users own, and such a user may plant a link
// (a symbolic link, a junction) there: followed as the system follows it, it
// would carry the administrator's run to whatever the link names. So a link
// is followed only where nobody but the running user and the system's own
// accounts had a hand in it, or where it leads to what the hands in it own:
//   - the owner of the directory that holds the link, and the link's own
//     owner, each limit it unless the owner is the running user or a
//     trusted system owner (LOCAL SYSTEM, BUILTIN\Administrators,
//     TrustedInstaller: the owners of the system's own directories, which
//     an ordinary user cannot give a file);
//   - a limiting owner lets the link lead only to what that owner owns;
//     an owner the system does not tell, or a link that leads nowhere,
//     limits it to nothing.
// The link's own owner stands in for the sticky bit that Windows lacks: a
// directory that others may write but that a trusted owner owns (the root
// of C:, ProgramData) sets no limit, and a link a user made there is owned
// by that user.
#pragma once

#include <optional>
#include <string>

#include "platform/kor_types.h"
#include "platform/windows/windows_errors.h"

namespace kelvarix {

// Who has a hand in a link and where it leads, each an SID as text
// (owners.h), empty where the system does not tell.
struct LinkOwners {
  std::wstring user;       // whom the program runs as
  std::wstring directory;  // the owner of the directory that holds the link
  std::wstring link;       // the owner of the link itself
  std::wstring target;     // the owner of what the link leads to
};

// Whether the link may be followed, by the rules above.
bool MayFollowLink(const LinkOwners& owners);

// Why not, for the link at `name` in `directory` (full paths): the owner
// whose hand limits it, the link's own owner and the directory; or which
// owner the system does not tell. Nothing where it may be followed.
std::optional<Refusal> RefusalOfLink(const std::wstring& directory, const std::wstring& name,
                                     const LinkOwners& owners);

// Whether a tree removal may enter a directory owned by `directory` whose name
// is in a directory owned by `holder` (SIDs as text; empty where the system does
// not tell), for the program running as `user`. An ordinary user may move
// a directory she does not own into her own directory (an administrator's
// backup, under her desktop's name) but could not have emptied it: such a
// directory is not entered. A holder of the running user's, of a trusted
// system owner, or whose owner is not told (a FAT volume keeps none) sets
// no limit.
bool MayEnterDirectory(const std::wstring& user, const std::wstring& holder,
                       const std::wstring& directory);

// The same for the directory at `path`, a full path in the form the file
// calls take, whose holder is the directory its last name is in: 0, or 5 where it
// may not be entered, and `*why` says whose is which.
KorRc CheckDirectoryToEnter(const std::wstring& path, std::optional<Refusal>* why);

// Whether the call that takes a path follows a link at its last name, or
// acts on the link itself there (deletion, status by path, the directory
// of a search, which the listings refuse if it is a link).
enum class LastName { kFollowed, kNotFollowed };

// Checks the names of `path`, a full path in the form the file calls take
// (CallPath), one prefix at a time as the system will look them up: 0 when
// every link on the way may be followed, 5 when one may not (`*why` then
// says whose link limits it, and where), or when the check may not look at
// a name (the system's own refusal). A name that is not there is not refused:
// the call that follows answers for it (2, 3, 110). Costs one attribute
// query by path for each name; a reparse point one open more to read its
// kind, a link three opens and a query of the process's token.
KorRc CheckLinksOnPath(const std::wstring& path, LastName last, std::optional<Refusal>* why);

}  // namespace kelvarix
