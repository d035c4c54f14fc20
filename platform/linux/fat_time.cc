/*
 * Converts by way of the C library's broken-down local time, whose years count from 1900 and
 * months from 0: March 2024 is 124 and 2 there.
 */
#include "platform/linux/fat_time.h"

#include <ctime>

namespace kelvarix {

PackedTime PackLocalTime(std::int64_t secondsSinceEpoch) {
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm local{};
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
  // Leaves it to mktime to find whether daylight saving applies on that date; 0 would put summer
  // times an hour off.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

}  // namespace kelvarix
