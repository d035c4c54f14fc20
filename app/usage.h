#pragma once

#include "platform/context.h"

namespace kelvarix {

// Prints the usage text, then ends the process through KorExit with code 0.
void ShowUsage(Context& ctx);

// The usage text, exactly as ShowUsage prints it.
extern const char* const kUsageText;

}  // namespace kelvarix
