// The copy job: one file, also while other programs hold it open.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"

namespace kelvarix {

// Bytes moved by one read and one write.
inline constexpr std::uint32_t kCopyChunkSize = 65535;
// Bytes that the kernel moves between two checks for an interruption.
inline constexpr std::uint32_t kKernelStep = 16u << 20;
// Bytes of each file compared at a time by the verification: large pieces
// for the reads past the cache (whole pages, as they must be), small enough
// that both pieces and the program stay within 4 MiB; 1 MiB pieces were no
// faster and left no room.
inline constexpr std::uint32_t kVerifyPiece = 1u << 19;

// Copies `source` to `destination` (both as typed), verifies the copy when
// OPT_VERIFY is set and stamps it: the stamp, its last step, gives the copy
// the source's dates, times and attributes plus archive (no attributes with
// OPT_CLEAR_ATTRIBUTES). Prints
// nothing. Returns 100 (and clears ReportPending) or the failure's code, with
// the failing call's code in LastSystemRc.
std::int32_t CopyInUseFile(Context& ctx, const std::string& source, const std::string& destination,
                           std::uint16_t optionFlags);

}  // namespace kelvarix
