// Host error numbers as the services' return codes.
#pragma once

#include <string>

#include "platform/kor_types.h"

namespace kelvarix {

// The code for `error` (an errno value). ENOENT gives 2: the callers that
// answer 110 or 3 for a missing file decide that themselves.
KorRc CodeOfHostError(int error);

// The code for the current errno.
KorRc LastHostError();

// The host's words for a code (strerror of the condition that gives it; the
// layer's own words for a sharing conflict).
std::string WordsOfCode(KorRc rc);

}  // namespace kelvarix
