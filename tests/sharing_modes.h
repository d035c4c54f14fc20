// The sharing modes a test opens with, and which pairs of them conflict: one
// table that the Linux emulation and the Windows system alike must meet.
#pragma once

#include <cstdint>

#include "platform/kor_types.h"

namespace kelvarix::testing {

struct Mode {
  const char* name;
  std::uint32_t value;
};
inline constexpr Mode kModes[] = {
    {"ReadDenyNone", kAccessReadOnly | kDenyNone},
    {"ReadDenyWrite", kAccessReadOnly | kDenyWrite},
    {"ReadDenyReadWrite", kAccessReadOnly | kDenyReadWrite},
    {"WriteDenyNone", kAccessWriteOnly | kDenyNone},
    {"WriteDenyWrite", kAccessWriteOnly | kDenyWrite},
    {"WriteDenyReadWrite", kAccessWriteOnly | kDenyReadWrite},
};

// Rows: the existing open; columns: the new open, both in the order of
// kModes. "X": the new open is refused with 32.
inline constexpr const char* kCompatibility[] = {
    "..X..X",  // read, deny none
    "..XXXX",  // read, deny write
    "XXXXXX",  // read, deny read-write
    ".XX.XX",  // write, deny none
    ".XXXXX",  // write, deny write
    "XXXXXX",  // write, deny read-write
};

}  // namespace kelvarix::testing
