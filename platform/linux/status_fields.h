// How a file's statx record becomes the fields of a status record or of a
// search entry: packed local dates and times, 32-bit sizes, the attribute
// bits that the file type and the permission bits give.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/kor_types.h"
#include "platform/linux/dos_record.h"
#include "platform/status_dates.h"

namespace kelvarix {

// ---- Status fields ----

// What every status query asks statx for, and what a listed entry needs.
inline constexpr unsigned kStatxWanted = STATX_BASIC_STATS | STATX_BTIME;
inline constexpr unsigned kStatxEntry = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_BLOCKS;

// A size or a file position in 32 bits: larger values give the largest.
std::uint32_t Clamp32(std::uint64_t value);

// Directory from the file type, read-only from the owner's missing write
// permission. A link has neither.
std::uint32_t ModeAttributes(std::uint32_t mode);

// A file's creation time: the one its DOS record holds, else its birth time
// where the file system keeps one, else the earlier of its access and write
// times, which is what Samba shows for a file with neither.
ExactTime CreationTimeOf(const struct statx& sx, const DosAttrib& said);

// The packed dates and times (creation from `created`) and the sizes,
// clamped to 32 bits.
void FillDates(const struct statx& sx, const ExactTime& created, FileStatus* status);

// The details kept beside a status record: identity, exact times,
// permission bits and owner, and the packed words as just filled.
void FillDetails(const struct statx& sx, const ExactTime& created, FileStatus* status);

// ---- FAT dates and times ----

// Packs seconds since the epoch; times before 1980 or after 2107 are clamped
// to the first and the last value that the packing can hold.
PackedTime PackLocalTime(std::int64_t secondsSinceEpoch);

// The instant that a packed date and time name in local time.
std::int64_t UnpackLocalTime(PackedTime packed);

}  // namespace kelvarix
