// Where the layer's opens record their access and sharing: shared
// open-file-description locks on marker bytes far beyond any real file size,
// which every process sees and the kernel releases with the descriptor.
#pragma once

#include <fcntl.h>

namespace kelvarix {

// Marker bytes, spaced so that one owner's locks never touch and merge. Each
// open made through the layer holds a shared lock on the markers that
// describe it.
inline constexpr off_t kMarkerBase = 0x7FFFFF0000000000;
inline constexpr off_t kReadMarker = kMarkerBase;
inline constexpr off_t kWriteMarker = kMarkerBase + 2;
inline constexpr off_t kDenyReadMarker = kMarkerBase + 4;
inline constexpr off_t kDenyWriteMarker = kMarkerBase + 6;
inline constexpr off_t kMarkerSpan = 8;
// Below the markers: only a foreign lock that reaches to the end of the file
// (a whole-file lock) covers this byte.
inline constexpr off_t kWholeFileProbe = kMarkerBase - 16;

// A lock (or a query) of `type` on the one byte at `start`.
inline struct flock OneByte(short type, off_t start) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  return lock;
}

}  // namespace kelvarix
