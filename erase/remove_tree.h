// Depth-first removal of a directory tree, naming every file and directory.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"

namespace kelvarix {

// Removes the directory `path` and everything below it, printing
// "Erase -------> " before each file and "RD ======> " before each directory.
// Every search call raises FindCallCount; passing MaxFindCalls stops the
// removal. Returns 0, or the first failure's code (201 to 207): from then on
// nothing more is deleted at any level.
std::int32_t RemoveTree(Context& ctx, const std::string& path);

}  // namespace kelvarix
