/*
 * Converts between calendar fields and FAT words, and detects whether a status record's dates were
 * altered after filling. KeepPackedTimes snapshots the record's six words once they are set;
 * DatesUnchanged later compares the record with that snapshot.
 */
#include "platform/status_dates.h"

#include <algorithm>
#include <iterator>

namespace kelvarix {

namespace {

constexpr int kFirstYear = 1980;
// The year has seven bits: 1980 + 127.
constexpr int kLastYear = 2107;

PackedTime Pack(int year, int month, int day, int hour, int minute, int second) {
  PackedTime packed;
  packed.date = static_cast<std::uint16_t>(((year - kFirstYear) << 9) | (month << 5) | day);
  // Halving drops odd seconds: 59 is stored as 29 and unpacks as 58.
  packed.time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
  return packed;
}

}  // namespace

PackedTime FirstPackedTime() {
  return Pack(kFirstYear, 1, 1, 0, 0, 0);
}

PackedTime PackFields(const LocalFields& f) {
  if (f.year < kFirstYear) return FirstPackedTime();
  if (f.year > kLastYear) return Pack(kLastYear, 12, 31, 23, 59, 58);
  return Pack(f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// Nothing is validated: a zero date word gives month 0, day 0.
LocalFields UnpackFields(PackedTime packed) {
  LocalFields f;
  f.year = kFirstYear + (packed.date >> 9);
  f.month = (packed.date >> 5) & 0x0F;
  f.day = packed.date & 0x1F;
  f.hour = packed.time >> 11;
  f.minute = (packed.time >> 5) & 0x3F;
  f.second = (packed.time & 0x1F) * 2;
  return f;
}

namespace {

// Snapshot and comparison share this word order.
void PackedWordsOf(const FileStatus& s, std::uint16_t words[6]) {
  const std::uint16_t now[6] = {s.creationDate,   s.creationTime,  s.lastAccessDate,
                                s.lastAccessTime, s.lastWriteDate, s.lastWriteTime};
  std::copy(std::begin(now), std::end(now), words);
}

}  // namespace

void KeepPackedTimes(FileStatus* status) {
  PackedWordsOf(*status, status->host.packed);
}

bool DatesUnchanged(const FileStatus& s) {
  std::uint16_t now[6];
  PackedWordsOf(s, now);
  // KeepPackedTimes leaves host.valid alone; while it is false, even equal words count as changed.
  return s.host.valid && std::equal(std::begin(now), std::end(now), std::begin(s.host.packed));
}

KorRc CheckStatusRecord(InfoLevel level, std::uint32_t length) {
  // Level goes first: a bad level with a short buffer gives kErrorInvalidLevel.
  if (level != InfoLevel::kStandard) return kErrorInvalidLevel;
  if (length < kFileStatusLength) return kErrorBufferOverflow;
  return kNoError;
}

}  // namespace kelvarix
