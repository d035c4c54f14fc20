// Windows' error numbers as the services' return codes: the system's own
// numbers are the family the program knows (2 file not found, 3 path not
// found, 5 access denied, 18 no more files, 32 sharing violation, 112 disk
// full, 145 directory not empty, 206 name too long); the few places where a
// call answers otherwise than the program expects map them there.
#pragma once

#include <string>

#include "platform/kor_types.h"

namespace kelvarix {

// The code of the calling thread's last error.
KorRc LastWindowsError();

// The system's own words for a code, in UTF-8, without the line end.
std::string WordsOfCode(KorRc rc);

}  // namespace kelvarix
