// Host error numbers as the services' return codes, and the layer's descriptions
// for them and for its own refusals.
#pragma once

#include <sys/types.h>

#include <string>
#include <variant>
#include <vector>

#include "platform/kor_types.h"

namespace kelvarix {

// The code for `error` (an errno value). ENOENT gives 2: the callers that
// answer 110 or 3 for a missing file decide that themselves.
KorRc CodeOfHostError(int error);

// The code for the current errno.
KorRc LastHostError();

// The host's description of a code (strerror of the condition that gives it; the
// layer's own description of a sharing conflict).
std::string DescriptionOfCode(KorRc rc);

// Why the layer refused a call itself, by a rule of its own or for what
// stood where a file was wanted; each with the values its description names.
enum class RefusalKind {
  kDirectory,           // a directory where a file was wanted
  kNotARegularFile,     // a FIFO, a device or a socket there
  kDanglingLink,        // a new file's name is a link that leads to no file
  kStickyLink,          // the running user; the link's owner; its directory
  kLinkOfTwoUsers,      // the directory's owner; the link's owner; the directory
  kLinkLedElsewhere,    // the user it binds to; the link's owner; its directory
  kClimbedElsewhere,    // a ".." after a link: the same three
  kDotDotMoved,         // the directory left by ".."; the one the walk came from
  kNamesNotVouchedFor,  // the file's owner; its number of names; the directory's owner
  kNotEntered,          // the directory's name; its owner; the owner of the one holding it (twice)
  kOpenToRenames,       // the directory's name; the one holding it, which others may write
  kClimbedToAnotherOwner,  // the directory a ".." left; its owner; its parent's owner
  kNotTheHoldersFile,      // the running user; the file's owner; its directory's owner
  kKernelFiles,  // the kernel's file system (or a device); the link's owner; its directory
  kNameTooLong,  // a listed name's length in bytes; the most an entry holds
};

// A user, named only when the description is asked for, or a text (a directory
// as the path spelled it, a number).
using RefusalValue = std::variant<uid_t, std::string>;

// The layer's last refusal, kept with its code for the description a person gets.
struct Refusal {
  RefusalKind kind = RefusalKind::kDirectory;
  KorRc code = kErrorAccessDenied;
  std::vector<RefusalValue> values;
};

// The description of `refusal`, its users named as the host's list of users
// (`hostRoot`'s etc/passwd) names them, else by number ("user 12345").
std::string DescriptionOfRefusal(const Refusal& refusal, int hostRoot);

}  // namespace kelvarix
