// The report: the one message that belongs to a result code.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"

namespace kelvarix {

// Prints the message for `code` (the low 16 bits of a result code). Source
// and destination are put into the lines that name them.
void ReportResult(Context& ctx, const std::string& source, const std::string& destination,
                  std::uint16_t code);

}  // namespace kelvarix
