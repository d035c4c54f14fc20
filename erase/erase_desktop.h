// The erase job up to the tree walk: the safety checks, the prompt and the
// typed answer.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"

namespace kelvarix {

// Longest answer kept: the first word of the line, cut to this length.
inline constexpr std::size_t kMaxAnswerLength = 20;

// Runs the shell-activity, version and existence tests, asks for YES and
// removes the desktop tree. A boot drive or version whose first character is
// "0" is not given and its test is skipped. Returns 199, 200, 201-207,
// 251-254, 300 or 301.
std::int32_t EraseDesktop(Context& ctx, const std::string& desktop, const std::string& bootDrive,
                          const std::string& version);

// Reads one answer: the first word of the line, upper-cased and cut to
// kMaxAnswerLength characters. Stops at a line feed, at the end of input, or
// once the answer is full (the rest of the line stays unread).
std::string ReadAnswer(Console& console);

// The running version in internal form: major and minor, each with at least
// two digits ("60.18", "60.08", "100.01").
std::string VersionText(std::uint32_t major, std::uint32_t minor);

}  // namespace kelvarix
