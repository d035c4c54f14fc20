// What a person at a terminal is told, after a run, of a command line that
// did what it says but likely not what its writer meant: an option written
// without its "/", options before the source and the destination, the
// erase's keyword in other letters, an erase that found no desktop to
// erase. The tool's output and exit status stay what they are; into a pipe
// or a file nothing is added.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"

namespace kelvarix {

// `args` as the entry got them (more than two), `erase` the job run, and
// its result.
void SayWhatWasMeant(Context& ctx, const std::vector<std::string>& args, bool erase,
                     std::int32_t result);

}  // namespace kelvarix
