// The process-wide settings that the Linux layer relies on, made once by
// main (and by the test programs) before anything else runs.
#pragma once

#include <string>

namespace kelvarix {

// The exit status of a program that could not start: its settings or its
// services could not be had. No result code of the program has this value.
inline constexpr int kExitCannotStart = 255;

// Raises the soft limit on open descriptors to the hard limit (a tree walk
// holds one per level) and ignores SIGIO (the sharing checks take kernel
// leases for an instant; a lease break arriving then would end the process
// by that signal's default action) and SIGXFSZ (a write past the file size
// limit fails instead). Returns why it failed, or nothing.
std::string PrepareProcess();

}  // namespace kelvarix
