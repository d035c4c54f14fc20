// How a file's statx record becomes the fields of a status record or of a
// search entry: packed local dates and times, 32-bit sizes, the attribute
// bits that the file type and the permission bits give.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/kor_types.h"

namespace kelvarix {

// What every status query asks statx for.
inline constexpr unsigned kStatxWanted = STATX_BASIC_STATS | STATX_BTIME;

// A size or a file position in 32 bits: larger values give the largest.
std::uint32_t Clamp32(std::uint64_t value);

// Directory from the file type, read-only from the owner's missing write
// permission. A link has neither.
std::uint32_t ModeAttributes(std::uint32_t mode);

// The packed dates and times (creation from the birth time where the file
// system keeps one, else from the modification time) and the sizes, clamped
// to 32 bits.
void FillDates(const struct statx& sx, FileStatus* status);
void FillDates(const struct statx& sx, FindEntry* entry);

// The details kept beside a status record: identity, exact times,
// permission bits and owner, and the packed words as just filled.
void FillDetails(const struct statx& sx, FileStatus* status);

}  // namespace kelvarix
