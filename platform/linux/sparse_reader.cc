#include "platform/linux/sparse_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/linux/host_errors.h"

namespace kelvarix {

namespace {

constexpr std::uint32_t kEveryDevicesAlignment = 4096;

// The logical block size of the device `major`:`minor`, as sysfs tells it
// (a partition's is its disk's); 0 where sysfs does not.
std::uint32_t LogicalBlockSize(unsigned major, unsigned minor) {
  const std::string device =
      "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  for (const char* queue : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
    std::ifstream in(device + queue);
    std::uint32_t size = 0;
    if (in >> size && size != 0) return size;
  }
  return 0;
}

}  // namespace

std::uint32_t DirectReadAlignment(int fd) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 &&
      (sx.stx_mask & STATX_DIOALIGN) != 0 && sx.stx_dio_offset_align != 0) {
    return sx.stx_dio_offset_align;
  }
  const std::uint32_t device = LogicalBlockSize(sx.stx_dev_major, sx.stx_dev_minor);
  return device != 0 ? device : kEveryDevicesAlignment;
}

KorRc SparseReader::ReadFromDescriptor(unsigned char* buffer, std::uint32_t length,
                                       std::uint32_t* got) {
  if (!positioned_ && lseek(fd_, static_cast<off_t>(position_), SEEK_SET) < 0) {
    return LastHostError();
  }
  positioned_ = true;
  std::uint32_t total = 0;
  while (total < length) {
    const ssize_t n = read(fd_, buffer + total, length - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastHostError();
    if (n == 0) break;
    total += static_cast<std::uint32_t>(n);
    if (direct_) break;  // short only at the end, whose offset is not aligned
  }
  *got = total;
  position_ += total;
  return kNoError;
}

void SparseReader::Check() {
  if (checked_) return;
  checked_ = true;
  struct stat st;
  const off_t at = lseek(fd_, 0, SEEK_CUR);
  const off_t firstHole = fstat(fd_, &st) == 0 ? lseek(fd_, 0, SEEK_HOLE) : -1;
  // A file system that knows no holes reports one at the end: no holes.
  sparse_ = at >= 0 && firstHole >= 0 && firstHole < st.st_size;
  position_ = at >= 0 ? static_cast<std::uint64_t>(at) : 0;
  // The search for the first hole moved the descriptor; it is put back, and where that fails the
  // next read seeks first.
  positioned_ = at >= 0 && lseek(fd_, at, SEEK_SET) == at;
}

void SparseReader::Locate() {
  if (position_ < holeEnd_ || position_ < dataEnd_) return;
  positioned_ = false;
  holeEnd_ = position_;
  const off_t data = lseek(fd_, static_cast<off_t>(position_), SEEK_DATA);
  struct stat st;
  if (data >= 0) {
    holeEnd_ = static_cast<std::uint64_t>(data);
  } else if (errno == ENXIO && fstat(fd_, &st) == 0) {
    holeEnd_ = std::max(position_, static_cast<std::uint64_t>(st.st_size));  // a hole to the end
  }
  if (holeEnd_ > position_) return;
  // Data, or the end of the file: read on to the next hole, or to the end
  // where no hole is told.
  const off_t hole = lseek(fd_, static_cast<off_t>(position_), SEEK_HOLE);
  dataEnd_ = hole > static_cast<off_t>(position_) ? static_cast<std::uint64_t>(hole) : UINT64_MAX;
}

KorRc SparseReader::Read(unsigned char* buffer, std::uint32_t length, std::uint32_t* got) {
  Check();
  if (sparse_ && length != 0) Locate();
  if (!sparse_ || length == 0 || position_ + length > holeEnd_) {
    return ReadFromDescriptor(buffer, length, got);
  }
  std::memset(buffer, 0, length);
  *got = length;
  position_ += length;
  return kNoError;
}

std::uint64_t SparseReader::HoleAhead() {
  Check();
  if (!sparse_) return 0;
  Locate();
  return position_ < holeEnd_ ? holeEnd_ - position_ : 0;
}

void SparseReader::Pass(std::uint64_t length) {
  position_ += length;
  positioned_ = false;
}

std::uint64_t SparseReader::Passable(std::uint64_t length) const {
  if (alignment_ <= 1) return length;
  const std::uint64_t end = (position_ + length) / alignment_ * alignment_;
  return end > position_ ? end - position_ : 0;
}

void SparseReader::MovedTo(std::uint64_t position) {
  position_ = position;
  positioned_ = true;
  holeEnd_ = 0;
  dataEnd_ = 0;
}

}  // namespace kelvarix
