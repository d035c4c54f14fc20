// The copy job's option arguments, turned into its option word.
#pragma once

#include <cstdint>
#include <string>

#include "core/option_flags.h"

namespace kelvarix {

// Upper-cases `optionText` in place, cuts it into tokens at blanks, and sets
// a bit for each of the letters A and V found in a token that starts with
// "/" or "-". The word is stored into `*optionFlags` once, at the end.
void ParseOptions(std::string& optionText, std::uint16_t* optionFlags);

}  // namespace kelvarix
