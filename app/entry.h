// The entry routine: picks the job from the command line, runs it, prints
// the search count line after an erase and the report while one is pending.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"

namespace kelvarix {

inline constexpr const char* kEraseKeyword = "ERASE_DESKTOP";

// Runs one command line (args[0] is the program's name and is never read) and
// returns the result code that the process is to end with: 0 after the usage
// text, else the job's code.
std::int32_t RunCommand(Context& ctx, const std::vector<std::string>& args);

// RunCommand, then KorExit with its code. Does not return.
void KelvarixMain(Context& ctx, int argc, const char* const* argv);

// The directory-search count line.
std::string FindCountLine(std::uint16_t findCallCount);

}  // namespace kelvarix
