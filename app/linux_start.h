// Starting the program on Linux, shared by the kelvarix command and the
// test build whose drive root is chosen by the caller.
#pragma once

#include <string>

namespace kelvarix {

// Prepares the process, starts the Linux layer with `driveRoot` standing for
// every drive's root, and runs the command line argv[0..argc). Returns only
// when the program cannot start: the code to end with, after a line on
// standard error.
int RunOnLinux(const std::string& driveRoot, int argc, char** argv);

}  // namespace kelvarix
