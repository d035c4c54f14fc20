// The sharing modes a test opens with, and which pairs of them conflict: one
// table that the Linux emulation and the Windows system alike must meet.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/kor_types.h"

namespace kelvarix::testing {

struct Mode {
  const char* name;
  OpenMode value;
};
inline constexpr Mode kModes[] = {
    {"ReadDenyNone", OpenMode::Reading(Sharing::kDenyNone)},
    {"ReadDenyWrite", OpenMode::Reading(Sharing::kDenyWrite)},
    {"ReadDenyReadWrite", OpenMode::Reading(Sharing::kDenyReadWrite)},
    {"WriteDenyNone", OpenMode::Writing(Sharing::kDenyNone)},
    {"WriteDenyWrite", OpenMode::Writing(Sharing::kDenyWrite)},
    {"WriteDenyReadWrite", OpenMode::Writing(Sharing::kDenyReadWrite)},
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

// A mode as one word, its access in the low bits and its sharing above, as
// the tests' helper programs take it on their command line (hexadecimal).
inline constexpr std::uint32_t WordOf(OpenMode mode) {
  return static_cast<std::uint32_t>(mode.access) | static_cast<std::uint32_t>(mode.sharing);
}
inline constexpr OpenMode ModeOfWord(std::uint32_t word) {
  return {static_cast<Access>(word & 0x07), static_cast<Sharing>(word & 0x70)};
}

// How a second process is told a number: in hexadecimal, as the hold
// helpers read it.
inline std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}
inline std::string Hex(OpenMode mode) {
  return Hex(WordOf(mode));
}
inline std::string Hex(OpenAction action) {
  return Hex(static_cast<std::uint32_t>(action));
}

}  // namespace kelvarix::testing
