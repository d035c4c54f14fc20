// The usage text, printed when the command line holds fewer than two
// arguments.
#pragma once

#include "core/context.h"

namespace kelvarix {

// Prints the usage text, then ends the process through KorExit with code 0.
void ShowUsage(Context& ctx);

}  // namespace kelvarix
