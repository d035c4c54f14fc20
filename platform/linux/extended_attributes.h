// What a file carries besides its data and its status: its extended
// attributes, its access control list among them (system.posix_acl_access),
// as cp --preserve=all and rsync -aAX carry them. A copy reads its source's
// when the source is opened and gives them to the copy through the copy's
// handle; nothing is looked up by path. user.DOSATTRIB is not among them:
// the status record carries the DOS attributes, and the stamp writes that
// one as the copy's own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/kor_types.h"

namespace kelvarix {

struct ExtendedAttribute {
  std::string name;
  std::string value;
};
using ExtendedAttributes = std::vector<ExtendedAttribute>;

// Reads every attribute of the file open on `fd` (not a path descriptor)
// that the running user may read: user. and system. for everyone, trusted.
// and security. as the kernel lets root list them. A file system that keeps
// none gives an empty list. A list or a value that changes between the
// call that measures it and the one that reads it (ERANGE) is read again,
// a few times; a name that has gone meanwhile is left out. 0, or the
// host's code.
KorRc ReadExtendedAttributes(int fd, ExtendedAttributes* attributes);

// The value of the one attribute `name` of the file open on `fd`; none
// where it has none (or its file system keeps none).
KorRc ReadExtendedAttribute(int fd, const std::string& name, std::optional<std::string>* value);

// Gives the file open on `fd` exactly `attributes`: each is set where the
// file's own value differs, and every attribute of its own that
// `attributes` lacks is removed, but for user.DOSATTRIB and for the labels
// the system itself keeps (security.selinux, security.ima, security.evm),
// which stay where `attributes` has none of them, as cp --preserve=all
// leaves them. What the file system cannot keep (EOPNOTSUPP) or the user
// may not set or remove (EPERM, EACCES) is left as it is and named in
// `*leftOut` with its code; the rest goes on. Any other failure is its code
// (what was done before it stays).
KorRc GiveExtendedAttributes(int fd, const ExtendedAttributes& attributes,
                             std::vector<AttributeLeftOut>* leftOut);

}  // namespace kelvarix
