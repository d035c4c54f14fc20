// For tests: a FUSE file system that plays the storage medium under a test.
// It passes every call through to a backing directory, can be told to store
// writes wrongly, to refuse to sync or to show names longer than the backing
// allows, counts the syncs it receives, and keeps a model of what a power
// cut would leave, which it writes out when it ends.
//
//   kelvarix_medium [--wrong-writes] [--fail-fsync] [--long-names] BACKING CONTROL
//                   MOUNTPOINT
//
// It runs in the foreground and single-threaded, as root (libfuse then
// mounts without fusermount3), until it is unmounted or sent SIGTERM.
// tests/fuse_medium.h starts and stops it.
//
// The kernel's page cache of a file is kept across opens (kernel_cache,
// keep_cache, no auto_inval_data), and it holds the writes (writeback_cache):
// they reach the medium when the kernel writes them back, at the latest
// when the file is closed or synced. Without write-back caching the kernel
// keeps only the pages that a write filled whole, and would read the last
// page of a small file from the medium again. So a file written and read
// back through a new descriptor is served from memory, and only a read past
// the cache reaches the medium: through an O_DIRECT descriptor (the kernel
// writes back first), or after fsync and posix_fadvise(POSIX_FADV_DONTNEED).
//
// --wrong-writes  every write the kernel sends is stored with its first
//                 byte inverted (xor 0xFF), while the page cache keeps what
//                 the program wrote. The kernel sends a run of written pages
//                 as one write (of 1 MiB at most on these machines): the
//                 first byte of each run written back is stored wrongly.
// --fail-fsync    fsync, fdatasync and fsyncdir answer EIO and make nothing
//                 durable.
// --long-names    names longer than the backing allows (256 to 1,024 bytes,
//                 as FUSE and network file systems list them), of one byte
//                 repeated: the backing holds 400 m's as "m*400", and the
//                 medium shows, looks up, makes and removes that name as the
//                 400 m's. Such a backing name is never shown as itself; a
//                 long name of other bytes meets the backing's ENAMETOOLONG.
//                 The durable model, and the tree after a cut, keep the
//                 backing's form.
//
// CONTROL/syncs says how many syncs arrived, failed ones too, as the three
// lines "fsync N", "fdatasync N" and "fsyncdir N"; it is rewritten (made
// anew and renamed over) before each sync is answered.
//
// What a power cut leaves, and how the medium knows it: the model in
// tests/fuse_medium_durable.cc; the calls it serves:
// tests/fuse_medium_operations.cc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fuse_medium_program.h"

using kelvarix::medium::AfterCut;
using kelvarix::medium::Complain;
using kelvarix::medium::Medium;
using kelvarix::medium::RecordMountedTree;
using kelvarix::medium::Serve;
using kelvarix::medium::WriteAfterCut;
using kelvarix::medium::WriteSyncCounts;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kelvarix_medium [--wrong-writes] [--fail-fsync] [--long-names] "
               "BACKING CONTROL MOUNTPOINT\n");
  return 2;
}

}  // namespace

// Read by LeakSanitizer in the sanitizer build. The kernel sends the release
// of a closed directory without waiting for it; one still on its way when
// the power is cut leaves libfuse's handle of that directory (120 bytes)
// unfreed at exit, which is libfuse's and no leak of the medium's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfuse3.so\n";
}

int main(int argc, char** argv) {
  Medium m;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--wrong-writes") {
      m.wrongWrites = true;
    } else if (arg == "--fail-fsync") {
      m.failFsync = true;
    } else if (arg == "--long-names") {
      m.longNames = true;
    } else if (arg.starts_with("-")) {
      return Usage();
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 3) return Usage();
  // Absolute: libfuse may change the current directory.
  char* backing = realpath(paths[0].c_str(), nullptr);
  char* control = realpath(paths[1].c_str(), nullptr);
  if (backing == nullptr || control == nullptr) return Usage();
  m.backingPath = backing;
  m.control = control;
  std::free(backing);
  std::free(control);
  m.backing = open(m.backingPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m.backing < 0 || (mkdir((m.control + "/durable").c_str(), 0700) != 0 && errno != EEXIST) ||
      !RecordMountedTree(m)) {
    Complain("cannot take " + m.backingPath + " as the durable state at mount");
    return 1;
  }
  WriteSyncCounts(m);
  const int served = Serve(m, paths[2], argv[0]);
  if (!m.mounted) return served != 0 ? served : 1;
  AfterCut cut{m, {}, {}};
  if (!WriteAfterCut(cut, m.root, m.control + "/after")) {
    Complain("cannot write the tree after a power cut");
    return 1;
  }
  return 0;
}
