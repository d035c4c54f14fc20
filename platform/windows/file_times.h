// File times on Windows (FILETIME: 100-ns ticks since 1601-01-01 UTC) as
// the program keeps them: exact, and packed in FAT form in local time.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/kor_types.h"

namespace kelvarix {

ExactTime ExactOf(const FILETIME& time);
FILETIME FileTimeOf(const ExactTime& time);

// A FAT date and time word in local time (the zone's rules for that date),
// 2-second units; times before 1980 or after 2107 are clamped.
struct PackedDateTime {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
};
PackedDateTime PackLocal(const FILETIME& time);

// Sets the packed dates and times of a listing entry or a status record.
template <typename Record>
void SetPackedTimes(const FILETIME& created, const FILETIME& accessed, const FILETIME& written,
                    Record* record) {
  const PackedDateTime c = PackLocal(created), a = PackLocal(accessed), w = PackLocal(written);
  record->creationDate = c.date;
  record->creationTime = c.time;
  record->lastAccessDate = a.date;
  record->lastAccessTime = a.time;
  record->lastWriteDate = w.date;
  record->lastWriteTime = w.time;
}

// The instant that a packed local date and time name; false for words that
// name no date.
bool UnpackLocal(std::uint16_t date, std::uint16_t time, FILETIME* result);

}  // namespace kelvarix
