/*
 * Converts FILETIME both to exact time counted from 1970 and to FAT words in local time, and back.
 * The exact pair is plain arithmetic, while the local pair goes through SYSTEMTIME and the
 * system's time zone rules.
 */
#include "platform/windows/file_times.h"

namespace kelvarix {

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
// 1601-01-01 to 1970-01-01 in seconds.
constexpr std::int64_t kEpochOffset = 11644473600;

std::int64_t TicksOf(const FILETIME& time) {
  return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

}  // namespace

ExactTime ExactOf(const FILETIME& time) {
  const std::int64_t ticks = TicksOf(time);
  std::int64_t seconds = ticks / kTicksPerSecond;
  std::int64_t rest = ticks % kTicksPerSecond;
  // Division truncates toward zero, so ticks below zero can leave a negative rest. For -1 tick,
  // the borrow gives second -1 and rest 9999999, which is 999999900 ns.
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  return {seconds - kEpochOffset, static_cast<std::uint32_t>(rest * 100)};
}

// Nanoseconds are cut to whole ticks: 250 becomes 2.
FILETIME FileTimeOf(const ExactTime& time) {
  const auto ticks = static_cast<std::uint64_t>((time.seconds + kEpochOffset) * kTicksPerSecond +
                                                time.nanoseconds / 100);
  FILETIME result;
  result.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return result;
}

PackedTime PackLocal(const FILETIME& time) {
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&time, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return FirstPackedTime();
  }
  return PackFields(
      {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond});
}

bool UnpackLocal(std::uint16_t date, std::uint16_t time, FILETIME* result) {
  const LocalFields f = UnpackFields({date, time});
  // Zeroed so that the milliseconds, which FAT words lack, are 0.
  SYSTEMTIME local{};
  local.wYear = static_cast<WORD>(f.year);
  local.wMonth = static_cast<WORD>(f.month);
  local.wDay = static_cast<WORD>(f.day);
  local.wHour = static_cast<WORD>(f.hour);
  local.wMinute = static_cast<WORD>(f.minute);
  local.wSecond = static_cast<WORD>(f.second);
  SYSTEMTIME utc;
  // Impossible dates that UnpackFields lets through, such as 30 February, fail here.
  return TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) &&
         SystemTimeToFileTime(&utc, result);
}

}  // namespace kelvarix
