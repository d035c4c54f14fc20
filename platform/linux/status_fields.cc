/*
 * Turns a statx record into the packed local dates, clamped sizes, attribute bits and exact
 * details of a status record. The creation time that CreationTimeOf picks is handed to FillDates
 * and FillDetails; FillDates must run first, because FillDetails also keeps the packed words it
 * set. PackLocalTime and UnpackLocalTime convert between epoch seconds and packed fields through
 * the C library's local time zone.
 */
#include "platform/linux/status_fields.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <ctime>
#include <iterator>

namespace kelvarix {

// ---- Status fields ----

namespace {

ExactTime Exact(const struct statx_timestamp& t) {
  return {t.tv_sec, t.tv_nsec};
}

bool Earlier(const struct statx_timestamp& a, const struct statx_timestamp& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

ExactTime CreationTimeOf(const struct statx& sx, const DosAttrib& said) {
  if (said.created) return *said.created;
  // A birth time of zero seconds counts as not recorded, even where the mask bit is set.
  if ((sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec != 0) return Exact(sx.stx_btime);
  return Exact(Earlier(sx.stx_atime, sx.stx_mtime) ? sx.stx_atime : sx.stx_mtime);
}

std::uint32_t Clamp32(std::uint64_t value) {
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

std::uint32_t ModeAttributes(std::uint32_t mode) {
  std::uint32_t attributes = 0;
  if (S_ISDIR(mode)) attributes |= kAttrDirectory;
  if ((mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
  return attributes;
}

void FillDates(const struct statx& sx, const ExactTime& created, FileStatus* status) {
  SetPackedTimes(PackLocalTime(created.seconds), PackLocalTime(sx.stx_atime.tv_sec),
                 PackLocalTime(sx.stx_mtime.tv_sec), status);
  status->size = Clamp32(sx.stx_size);
  // statx counts blocks in units of 512 bytes whatever the file system's block size: 8 blocks are
  // 4096 bytes.
  status->allocatedSize = Clamp32(sx.stx_blocks * 512);
}

void FillDetails(const struct statx& sx, const ExactTime& created, FileStatus* status) {
  HostDetails& h = status->host;
  h.valid = true;
  h.volume = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  h.file = sx.stx_ino;
  h.bytes = sx.stx_size;
  h.created = created;
  h.accessed = Exact(sx.stx_atime);
  h.written = Exact(sx.stx_mtime);
  h.hasPermissions = true;
  // Drops the file type and keeps the set-id and sticky bits.
  h.permissions = sx.stx_mode & 07777;
  h.owner = sx.stx_uid;
  h.group = sx.stx_gid;
  KeepPackedTimes(status);
}

// ---- FAT dates and times ----

PackedTime PackLocalTime(std::int64_t secondsSinceEpoch) {
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm local{};
  // localtime_r fails when the year does not fit its field.
  if (localtime_r(&t, &local) == nullptr) return FirstPackedTime();
  return PackFields({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec});
}

std::int64_t UnpackLocalTime(PackedTime packed) {
  const LocalFields f = UnpackFields(packed);
  std::tm local{};
  local.tm_year = f.year - 1900;
  local.tm_mon = f.month - 1;
  local.tm_mday = f.day;
  local.tm_hour = f.hour;
  local.tm_min = f.minute;
  local.tm_sec = f.second;
  // Lets mktime find out whether daylight saving time applied; 0 would read a summer time as
  // standard time, commonly an hour off.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

}  // namespace kelvarix
