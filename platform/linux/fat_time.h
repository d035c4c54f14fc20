// Dates and times in FAT packing, in local time: a date word holds the year
// since 1980, the month and the day; a time word the hour, the minute and
// the second in 2-second units.
#pragma once

#include <cstdint>

#include "platform/status_dates.h"

namespace kelvarix {

// Packs seconds since the epoch; times before 1980 or after 2107 are clamped
// to the first and the last value that the packing can hold.
PackedTime PackLocalTime(std::int64_t secondsSinceEpoch);

// The instant that a packed date and time name in local time.
std::int64_t UnpackLocalTime(PackedTime packed);

}  // namespace kelvarix
