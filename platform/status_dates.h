// What both platform layers do alike with dates, times and records: the FAT
// packing of a local date and time, the six packed words of a status record
// or a search entry, and whether a record's dates are still the ones a layer
// filled in. Each layer keeps only the host's own conversion between its
// clock and the local date and time.
#pragma once

#include <cstdint>

#include "platform/kor_types.h"

namespace kelvarix {

// A local date and time in fields: the year in full, month and day from 1.
struct LocalFields {
  int year = 1980;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// A FAT date word (years since 1980, month, day) and time word (hour,
// minute, seconds in 2-second units).
struct PackedTime {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
};

// Packs the fields; a date before 1980 or after 2107 is clamped to the first
// or the last value the packing holds.
PackedTime PackFields(const LocalFields& fields);
// The packing of a date the host could not convert: the first value.
PackedTime FirstPackedTime();
// The fields that packed words name.
LocalFields UnpackFields(PackedTime packed);

// Sets the packed creation, access and write dates and times of a status
// record or a search entry.
template <typename Record>
void SetPackedTimes(PackedTime created, PackedTime accessed, PackedTime written, Record* record) {
  record->creationDate = created.date;
  record->creationTime = created.time;
  record->lastAccessDate = accessed.date;
  record->lastAccessTime = accessed.time;
  record->lastWriteDate = written.date;
  record->lastWriteTime = written.time;
}

// Keeps the record's six packed words as filled, in its host details.
void KeepPackedTimes(FileStatus* status);

// Whether the record's dates and times are still those its layer filled in:
// then its exact times stand for them.
bool DatesUnchanged(const FileStatus& status);

// The argument checks of the status calls: 124 for a level other than the
// standard one, 111 for a record shorter than its level-1 part.
KorRc CheckStatusRecord(InfoLevel level, std::uint32_t length);

}  // namespace kelvarix
