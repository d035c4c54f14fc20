// File times on Windows (FILETIME: 100-ns ticks since 1601-01-01 UTC) as
// the program keeps them: exact, and packed in FAT form in local time.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/kor_types.h"
#include "platform/status_dates.h"

namespace kelvarix {

ExactTime ExactOf(const FILETIME& time);
FILETIME FileTimeOf(const ExactTime& time);

// The FAT date and time words of `time` in local time (the zone's rules for
// that date); times before 1980 or after 2107 are clamped.
PackedTime PackLocal(const FILETIME& time);

// The instant that a packed local date and time name; false for words that
// name no date.
bool UnpackLocal(std::uint16_t date, std::uint16_t time, FILETIME* result);

}  // namespace kelvarix
