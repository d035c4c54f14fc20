// The tests' own storage medium: a FUSE file system (tests/fuse_medium_main.cc,
// the program kelvarix_medium) mounted for one test, which can store writes
// wrongly, refuse to sync, count the syncs it gets, show what a power cut
// would leave and list names longer than its backing allows. Its head
// comment says what it makes durable when.
//
//   if (const std::string why = FuseMedium::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   FuseMedium medium({.wrongWrites = true},
//                     [](const std::string& backing) { WriteFile(backing + "/old", "x"); });
//   ASSERT_TRUE(medium.mounted()) << medium.why();
//   ... work on medium / "name" ...
//   const std::string after = medium.PowerCut();  // the tree as the cut left it
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "tests/test_support.h"

namespace kelvarix::testing {

struct FuseMediumOptions {
  // Every write that reaches the medium stored with its first byte inverted.
  // Writes are cached: the kernel sends them when it writes back (at close,
  // fsync, or before an O_DIRECT read), a run of pages of up to 1 MiB at a
  // time, so the first byte of each such run is wrong.
  bool wrongWrites = false;
  bool failFsync = false;  // fsync, fdatasync and fsyncdir answer EIO, nothing durable
  // Names of 256 to 1,024 bytes of one byte repeated, longer than the
  // backing allows, shown and used as any other (the backing holds 400 m's
  // as "m*400"), as FUSE and network file systems list them.
  bool longNames = false;
};

// The syncs the medium received, failed ones too.
struct SyncCounts {
  long fsync = 0;      // of files, not for data only
  long fdatasync = 0;  // of files, for data only
  long fsyncdir = 0;   // of directories, either kind
};

class FuseMedium {
 public:
  // Why the medium cannot run here, "" where it can: it was not built (no
  // libfuse3 where the tests were built), the kernel has no /dev/fuse, or
  // the tests do not run as root (who alone mounts it without fusermount3).
  static std::string Unavailable();

  // Makes a backing directory, lets `prepare` fill it (what it holds then is
  // durable at mount) and mounts the medium on a fresh directory, with the
  // daemon in a session of its own. `mounted()` says whether it came up.
  explicit FuseMedium(const FuseMediumOptions& options = {},
                      const std::function<void(const std::string& backing)>& prepare = {});
  // Unmounts (lazily: a descriptor left open cannot keep the mount) and
  // ends the daemon by its process id.
  ~FuseMedium();
  FuseMedium(const FuseMedium&) = delete;
  FuseMedium& operator=(const FuseMedium&) = delete;

  bool mounted() const { return mounted_; }
  // Why it did not mount or a power cut failed, with what the daemon said;
  // where the medium cannot run here, Unavailable()'s reason.
  const std::string& why() const { return why_; }
  // The mount point, and a path below it.
  std::string path() const { return dir_ / "mount"; }
  std::string operator/(const std::string& name) const { return path() + "/" + name; }
  // What the medium holds now under `name`, read beside it: the bytes as
  // stored, whatever the page cache of the mount shows.
  std::string Stored(const std::string& name) const { return dir_ / ("backing/" + name); }
  SyncCounts Syncs() const;

  // Cuts the power now: the daemon ends between two calls (files the test
  // or a stopped program holds open on the mount fail from then on with
  // ENOTCONN) and writes the tree as the cut left it. Returns that tree's
  // path; "" where the daemon did not end cleanly (why() says). Once.
  std::string PowerCut();

 private:
  bool WaitForMount();
  bool WaitForDaemonEnd(int seconds, int* status);
  void FailWith(const std::string& what);

  TempDir dir_;  // backing/, mount/, control/ (the daemon's: counts, log, after/)
  pid_t daemon_ = -1;
  int daemonFd_ = -1;  // a pidfd: readable once the daemon has ended
  bool mounted_ = false;
  std::string why_;
};

}  // namespace kelvarix::testing
