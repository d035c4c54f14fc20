// Sharing modes on Linux. Linux has none of its own: every open made through
// the layer records its access and sharing as open-file-description locks on
// marker bytes far beyond any real file size, where every other process can
// see them; opens of other programs and their whole-file locks are read from
// what the kernel tells (flock probes, lock queries, leases, /proc).
// sharing.cc keeps the records (lock_markers.h), foreign_use.cc the checks
// against other programs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kor_types.h"

namespace kelvarix {

// ---- Sharing ----

// What an open asks for, and what it denies others.
struct SharingRequest {
  bool read = false;
  bool write = false;
  bool denyRead = false;
  bool denyWrite = false;
};

// The request of a KorOpen mode: one access (read-only, write-only,
// read-write) or-ed with one sharing value (deny read-write, deny write,
// deny read, deny none).
SharingRequest SharingOfMode(OpenMode mode);

// Checks `request` against every existing open of the file behind `fd`:
// whole-file locks of other programs, opens of other programs (only when
// the request denies something), and opens made through the layer in any
// process. Returns 0 when it may go ahead, else 32.
KorRc CheckForeignUse(int fd, const SharingRequest& request);

// Records `request` on `recordFd` (a readable descriptor of the file) and
// verifies that no open made through the layer conflicts, in one step as
// seen by other layer opens: record first, then verify, and on a conflict
// withdraw, wait a random moment and try again a few times. Returns 0 with
// the record in place (released when `recordFd` is closed), or 32.
KorRc RecordSharing(int recordFd, const SharingRequest& request);

// openat(directory, name, flags) for a non-blocking open, waiting out a
// lease break: another open's sharing check holds a kernel lease for a few
// microseconds, and an open in that moment fails with EWOULDBLOCK although
// nothing denies it. A lease held longer (another program's) still ends in
// EWOULDBLOCK after a few milliseconds. Returns the descriptor, or -1 with
// errno set.
int OpenPastLeaseBreaks(int directory, const std::string& name, int flags);

// ---- Waiting out another instance ----

// Waits between `minMicroseconds` and `maxMicroseconds`.
void BackOff(int minMicroseconds, int maxMicroseconds);

}  // namespace kelvarix
