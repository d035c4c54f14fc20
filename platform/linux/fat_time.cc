#include "platform/linux/fat_time.h"

#include <ctime>

namespace kelvarix {

namespace {

constexpr int kFirstYear = 1980;
constexpr int kLastYear = 2107;

PackedTime Pack(int year, int month, int day, int hour, int minute, int second) {
  PackedTime packed;
  packed.date = static_cast<std::uint16_t>(((year - kFirstYear) << 9) | (month << 5) | day);
  packed.time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
  return packed;
}

}  // namespace

PackedTime PackLocalTime(std::int64_t secondsSinceEpoch) {
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return Pack(kFirstYear, 1, 1, 0, 0, 0);
  const int year = local.tm_year + 1900;
  if (year < kFirstYear) return Pack(kFirstYear, 1, 1, 0, 0, 0);
  if (year > kLastYear) return Pack(kLastYear, 12, 31, 23, 59, 58);
  return Pack(year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::int64_t UnpackLocalTime(PackedTime packed) {
  std::tm local{};
  local.tm_year = kFirstYear + (packed.date >> 9) - 1900;
  local.tm_mon = ((packed.date >> 5) & 0x0F) - 1;
  local.tm_mday = packed.date & 0x1F;
  local.tm_hour = packed.time >> 11;
  local.tm_min = (packed.time >> 5) & 0x3F;
  local.tm_sec = (packed.time & 0x1F) * 2;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

}  // namespace kelvarix
