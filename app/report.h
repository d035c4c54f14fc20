// The report: the one message that belongs to a result code.
#pragma once

#include <cstdint>
#include <string>

#include "platform/context.h"

namespace kelvarix {

// Prints the message for `code` (the low 16 bits of a result code). Source
// and destination are put into the lines that name them.
void ReportResult(Context& ctx, const std::string& source, const std::string& destination,
                  std::uint16_t code);

// Replaces the one "%s" or "%d" in `lineTemplate` with `value`, verbatim.
std::string ComposeLine(const char* lineTemplate, const std::string& value);

}  // namespace kelvarix
