// How the layer opens a file for its attributes and times: with the access
// that reads and writes them and nothing else. Such an open shares
// everything and takes part in no sharing check of the system: a program
// that holds the file deny-all does not refuse it, and it refuses no later
// open, whatever that open's sharing.
#pragma once

#include <windows.h>

namespace kelvarix {

inline constexpr DWORD kStatusAccess = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Calls `open(access)` with `extra` and the status access. Where that is
// refused (5), once more without the right to write the attributes: Wine
// refuses that right for a read-only file, but then sets attributes and times
// through a handle that lacks it. On Windows the right is granted whatever
// the attributes; where the file's security refuses it, the handle still
// reads the status and a change through it fails with 5, as it should.
template <typename Open>
HANDLE OpenForStatus(DWORD extra, const Open& open) {
  const HANDLE file = open(extra | kStatusAccess);
  if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) return file;
  return open(extra | (kStatusAccess & ~DWORD{FILE_WRITE_ATTRIBUTES}));
}

}  // namespace kelvarix
