#include "platform/linux/kernel_copy.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/host_errors.h"

namespace kelvarix {

namespace {

// Where the source's next data lies from `at` on: `*data` is that offset,
// the file's size where only a hole is left. A file system that cannot tell
// has data everywhere.
KorRc NextData(int source, std::uint64_t at, std::uint64_t* data) {
  const off_t found = lseek(source, static_cast<off_t>(at), SEEK_DATA);
  if (found >= 0) {
    *data = static_cast<std::uint64_t>(found);
    return kNoError;
  }
  struct stat st;
  if (errno == ENXIO && fstat(source, &st) == 0) {
    *data = std::max(at, static_cast<std::uint64_t>(st.st_size));
    return kNoError;
  }
  if (errno == EINVAL || errno == EOPNOTSUPP) {
    *data = at;
    return kNoError;
  }
  return LastHostError();
}

// Where the data at `at` ends: the next hole, or the end of the file; from
// what was seen before where `at` lies in it.
std::uint64_t DataEnd(int source, std::uint64_t at, DataSeen* seen) {
  if (seen->Holds(at)) return seen->to;
  const off_t hole = lseek(source, static_cast<off_t>(at), SEEK_HOLE);
  const std::uint64_t end =
      hole > static_cast<off_t>(at) ? static_cast<std::uint64_t>(hole) : UINT64_MAX;
  *seen = {at, end};
  return end;
}

// Copies [at, at + length) with copy_file_range, going on after short
// copies; `*copied` is how much, which is less only at the end of the source
// (or on an error).
KorRc CopyData(int source, int destination, std::uint64_t at, std::uint64_t length,
               std::uint64_t* copied) {
  *copied = 0;
  while (*copied < length) {
    auto in = static_cast<off_t>(at + *copied);
    auto out = in;
    const ssize_t n = copy_file_range(source, &in, destination, &out, length - *copied, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastHostError();
    if (n == 0) break;
    *copied += static_cast<std::uint64_t>(n);
  }
  return kNoError;
}

// Gives the destination the size `size` where it is shorter: a hole at the
// end of a copy has no bytes to carry it.
KorRc ReachSize(int destination, std::uint64_t size) {
  struct stat st;
  if (fstat(destination, &st) != 0) return LastHostError();
  if (static_cast<std::uint64_t>(st.st_size) >= size) return kNoError;
  return ftruncate(destination, static_cast<off_t>(size)) == 0 ? kNoError : LastHostError();
}

}  // namespace

KorRc MoveExtents(int source, int destination, const MoveStart& start, std::uint64_t length,
                  DataSeen* seen, std::uint64_t* moved) {
  *moved = 0;
  std::uint64_t data = start.offset;
  // Where the destination may hold data a hole is copied as the zeros it
  // reads as; within data seen before there is no hole to look for.
  if (start.destinationEmpty && !seen->Holds(start.offset)) {
    const KorRc rc = NextData(source, start.offset, &data);
    if (rc != kNoError) return rc;
  }
  std::uint64_t hole = data - start.offset;
  const std::uint64_t wanted = std::min(DataEnd(source, data, seen) - data, length);
  std::uint64_t copied = 0;
  KorRc rc = CopyData(source, destination, data, wanted, &copied);
  if (hole != 0 && copied == 0) {
    // No data after the hole gives the destination its size: the step does.
    if (rc == kNoError) rc = ReachSize(destination, data);
    if (rc != kNoError) hole = 0;
  }
  *moved = hole + copied;
  return rc;
}

KorRc CloneWhole(int source, int destination, std::uint64_t* cloned) {
  if (ioctl(destination, FICLONE, source) != 0) return LastHostError();
  struct stat st;
  if (fstat(destination, &st) != 0) return LastHostError();
  *cloned = static_cast<std::uint64_t>(st.st_size);
  return kNoError;
}

}  // namespace kelvarix
