// Windows' error numbers as the services' return codes: the system's own
// numbers are the family the program knows (2 file not found, 3 path not
// found, 5 access denied, 18 no more files, 32 sharing violation, 112 disk
// full, 145 directory not empty, 206 name too long); the few places where a
// call answers otherwise than the program expects map them there. And the
// layer's descriptions of them and of its own refusals.
#pragma once

#include <string>
#include <vector>

#include "platform/kor_types.h"

namespace kelvarix {

// The code of the calling thread's last error.
KorRc LastWindowsError();

// The system's own description of a code, in UTF-8, without the line end.
std::string DescriptionOfCode(KorRc rc);

// Why the layer refused a call itself, by a rule of its own or for what
// stood where a file was wanted; each with the values its description names.
enum class RefusalKind {
  kDirectory,         // a directory where a file was wanted
  kNotADiskFile,      // a device or a pipe there
  kLinkLedElsewhere,  // the owner it binds to; the link's owner; its directory
  kOwnerNotTold,      // the directory or link whose owner the system does not tell
  kNotEntered,        // the directory's owner; the owner of the one holding it
  kNameTooLong,       // a listed name's length in bytes; the most an entry holds
};

// An owner (an SID as text, named only when the description is asked for; empty
// where the system does not tell), or a text (a path, a number).
struct RefusalValue {
  std::wstring text;
  bool owner = false;
};
inline RefusalValue OwnerValue(std::wstring sid) {
  return {std::move(sid), true};
}
inline RefusalValue PathValue(std::wstring path) {
  return {std::move(path), false};
}

// The layer's last refusal, kept with its code for the description a person gets.
struct Refusal {
  RefusalKind kind = RefusalKind::kDirectory;
  KorRc code = kErrorAccessDenied;
  std::vector<RefusalValue> values;
};

// The description of `refusal`, in UTF-8, its owners named as the system names
// their accounts ("BUILTIN\Administrators"), else by their SIDs.
std::string DescriptionOfRefusal(const Refusal& refusal);

}  // namespace kelvarix
