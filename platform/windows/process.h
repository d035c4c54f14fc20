// The process-wide settings that the program relies on under Windows, made
// once by main before anything else runs.
#pragma once

#include <string>

namespace kelvarix {

// The exit status of a program that could not start: its settings or its
// services could not be had. No result code of the program has this value.
inline constexpr int kExitCannotStart = 255;

// Puts standard output in binary mode, so that the bytes written are exactly
// the program's texts (no carriage return before each line feed), and keeps
// the system from asking the user about drives that hold no medium. Returns
// why it failed, or nothing.
std::string PrepareProcess();

}  // namespace kelvarix
