#include "platform/windows/file_times.h"

namespace kelvarix {

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
// 1601-01-01 to 1970-01-01 in seconds.
constexpr std::int64_t kEpochOffset = 11644473600;
constexpr int kFirstYear = 1980;
constexpr int kLastYear = 2107;

std::int64_t TicksOf(const FILETIME& time) {
  return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

PackedDateTime Pack(int year, int month, int day, int hour, int minute, int second) {
  PackedDateTime packed;
  packed.date = static_cast<std::uint16_t>(((year - kFirstYear) << 9) | (month << 5) | day);
  packed.time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
  return packed;
}

}  // namespace

ExactTime ExactOf(const FILETIME& time) {
  const std::int64_t ticks = TicksOf(time);
  std::int64_t seconds = ticks / kTicksPerSecond;
  std::int64_t rest = ticks % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  return {seconds - kEpochOffset, static_cast<std::uint32_t>(rest * 100)};
}

FILETIME FileTimeOf(const ExactTime& time) {
  const auto ticks = static_cast<std::uint64_t>((time.seconds + kEpochOffset) * kTicksPerSecond +
                                                time.nanoseconds / 100);
  FILETIME result;
  result.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return result;
}

PackedDateTime PackLocal(const FILETIME& time) {
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&time, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return Pack(kFirstYear, 1, 1, 0, 0, 0);
  }
  if (local.wYear < kFirstYear) return Pack(kFirstYear, 1, 1, 0, 0, 0);
  if (local.wYear > kLastYear) return Pack(kLastYear, 12, 31, 23, 59, 58);
  return Pack(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond);
}

bool UnpackLocal(std::uint16_t date, std::uint16_t time, FILETIME* result) {
  SYSTEMTIME local{};
  local.wYear = static_cast<WORD>(kFirstYear + (date >> 9));
  local.wMonth = static_cast<WORD>((date >> 5) & 0x0F);
  local.wDay = static_cast<WORD>(date & 0x1F);
  local.wHour = static_cast<WORD>(time >> 11);
  local.wMinute = static_cast<WORD>((time >> 5) & 0x3F);
  local.wSecond = static_cast<WORD>((time & 0x1F) * 2);
  SYSTEMTIME utc;
  return TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) &&
         SystemTimeToFileTime(&utc, result);
}

}  // namespace kelvarix
