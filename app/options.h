// The copy job's options: /A (or -A) clears all attributes of the copy, /V
// (or -V) verifies it.
#pragma once

#include <cstdint>
#include <string>

namespace kelvarix {

inline constexpr std::uint16_t OPT_CLEAR_ATTRIBUTES = 0x10;
inline constexpr std::uint16_t OPT_VERIFY = 0x20;

// Upper-cases `optionText` in place, cuts it into tokens at blanks, and sets
// a bit for each of the letters A and V found in a token that starts with
// "/" or "-". The word is stored into `*optionFlags` once, at the end.
void ParseOptions(std::string& optionText, std::uint16_t* optionFlags);

// Upper-cases a to z only; every other byte stays as it is.
char UpperCase(char c);

// Space, tab, line feed, vertical tab, form feed, carriage return.
bool IsWhiteSpace(int c);

}  // namespace kelvarix
