// Every result code that a job routine returns; the whole value becomes the
// process's exit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace kelvarix {

// Copy job.
inline constexpr std::int32_t kResultSourceOpenFailed = 1;
inline constexpr std::int32_t kResultDestinationOpenFailed = 2;
inline constexpr std::int32_t kResultClearAttributesFailed = 6;
inline constexpr std::int32_t kResultAllocFailed = 11;
inline constexpr std::int32_t kResultSourceQueryFailed = 12;
inline constexpr std::int32_t kResultDestinationQueryFailed = 13;
inline constexpr std::int32_t kResultDestinationProbeFailed = 14;
inline constexpr std::int32_t kResultReadFailed = 15;
inline constexpr std::int32_t kResultWriteFailed = 16;
inline constexpr std::int32_t kResultCloseFailed = 17;
inline constexpr std::int32_t kResultStampFailed = 20;
inline constexpr std::int32_t kResultVerifyFailed = 21;
inline constexpr std::int32_t kResultCopied = 100;

// Erase job.
inline constexpr std::int32_t kResultDesktopErased = 199;
inline constexpr std::int32_t kResultEraseCanceled = 200;
inline constexpr std::int32_t kResultScanFailed = 201;
inline constexpr std::int32_t kResultFirstEntryNotDot = 202;
inline constexpr std::int32_t kResultDeleteFailed = 203;
inline constexpr std::int32_t kResultFindNextFailed = 204;
inline constexpr std::int32_t kResultFindCloseFailed = 205;
inline constexpr std::int32_t kResultDeleteDirFailed = 206;
inline constexpr std::int32_t kResultTooManyFinds = 207;
inline constexpr std::int32_t kResultSysInfoFailed = 251;
inline constexpr std::int32_t kResultShellOpenFailed = 252;
inline constexpr std::int32_t kResultShellCloseFailed = 253;
inline constexpr std::int32_t kResultSetCurrentDirFailed = 254;
inline constexpr std::int32_t kResultShellActive = 300;
inline constexpr std::int32_t kResultVersionChanged = 301;

// Every code a job returns as the process's exit code. Linux keeps the low
// 8 bits of an exit status (300 arrives as 44): those bits must tell every
// code apart, and never read as 0 (the usage text) or 255 (the program could
// not start).
inline constexpr std::int32_t kExitResults[] = {kResultSourceOpenFailed,
                                                kResultDestinationOpenFailed,
                                                kResultClearAttributesFailed,
                                                kResultAllocFailed,
                                                kResultSourceQueryFailed,
                                                kResultDestinationQueryFailed,
                                                kResultDestinationProbeFailed,
                                                kResultReadFailed,
                                                kResultWriteFailed,
                                                kResultCloseFailed,
                                                kResultStampFailed,
                                                kResultVerifyFailed,
                                                kResultCopied,
                                                kResultDesktopErased,
                                                kResultEraseCanceled,
                                                kResultScanFailed,
                                                kResultFirstEntryNotDot,
                                                kResultDeleteFailed,
                                                kResultFindNextFailed,
                                                kResultFindCloseFailed,
                                                kResultDeleteDirFailed,
                                                kResultTooManyFinds,
                                                kResultSysInfoFailed,
                                                kResultShellOpenFailed,
                                                kResultShellCloseFailed,
                                                kResultSetCurrentDirFailed,
                                                kResultShellActive,
                                                kResultVersionChanged};

consteval bool LowBytesTellCodesApart() {
  for (std::size_t i = 0; i < std::size(kExitResults); ++i) {
    const std::int32_t low = kExitResults[i] & 0xFF;
    if (low == 0 || low == 0xFF) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if ((kExitResults[j] & 0xFF) == low) return false;
    }
  }
  return true;
}
static_assert(LowBytesTellCodesApart(),
              "two exit codes would arrive alike on Linux, or as 0 or 255");

// A job stopped by an interruption (Ctrl-C, a request to terminate). Never an
// exit code: the process then ends by the interruption itself.
inline constexpr std::int32_t kResultInterrupted = -1;

}  // namespace kelvarix
