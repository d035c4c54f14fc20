// The copy job's option word: /A (or -A) clears all attributes of the copy,
// /V (or -V) verifies it. No other bit is ever set.
#pragma once

#include <cstdint>

namespace kelvarix {

inline constexpr std::uint16_t OPT_CLEAR_ATTRIBUTES = 0x10;
inline constexpr std::uint16_t OPT_VERIFY = 0x20;

}  // namespace kelvarix
