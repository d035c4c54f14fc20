// The erase job up to the tree walk: the safety checks, the prompt and the
// typed answer.
#pragma once

#include <cstdint>
#include <string>

#include "platform/context.h"

namespace kelvarix {

// Runs the shell-activity, version and existence tests, asks for YES and
// removes the desktop tree. Returns 199, 200, 201-207, 251-254, 300 or 301.
std::int32_t EraseDesktop(Context& ctx, const std::string& desktop, const std::string& bootDrive,
                          const std::string& version);

}  // namespace kelvarix
