// The operating-system services. Every job routine reaches the system only
// through this interface; each call returns 0 or a platform return code.
// The services themselves, and what each does, are listed once, in
// service_list.h.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kor_path.h"
#include "platform/kor_types.h"
#include "platform/service_list.h"

namespace kelvarix {

// Every service that takes a path takes a KorPath (kor_path.h): a text the
// program was given, or what an open search listed.
class Services {
 public:
  virtual ~Services() = default;

  KOR_SERVICES(KOR_SERVICE_PURE)

  // The host's own description of a code that a service returned ("No such file
  // or directory"), for a person to read; never used by a job's logic.
  virtual std::string DescriptionOf(KorRc rc) const = 0;
  // Why the layer itself refused the last call, which returned `rc`, for a
  // person to read: the rule of its own that refused it (a link it does not
  // follow, a file whose names it does not trust, a directory it does not
  // enter) or what stood where a file was wanted, with whom and where
  // ("not followed as root: a link of nobody's in /tmp"). Empty where the
  // last call did not return `rc` by such a refusal: the host's description
  // of the code is then the description. Asked right after that call, before any
  // other; never used by a job's logic.
  virtual std::string DescriptionOfRefusal(KorRc rc) const = 0;
};

}  // namespace kelvarix
