/*
 * Gathers a file's writes so that they reach the kernel in runs ending on 64 KiB offsets. Write
 * joins the kept tail with new data and hands both to WriteAt; Skip and Flush first empty the tail
 * through StoreKept. offset_ is where the tail begins and moves only past what was stored or
 * skipped. Flush has to come last: until then the tail, and the size of a closing hole, are
 * missing from the file.
 */
#include "platform/linux/staged_writer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/host_errors.h"

namespace kelvarix {

long StagedWriter::WriteAt(const unsigned char* first, std::size_t firstLength,
                           const unsigned char* second, std::size_t secondLength) {
  std::size_t done = 0;
  const std::size_t total = firstLength + secondLength;
  // A short write goes round again from done: with 100 and 50 bytes to write and 120 stored, the
  // next turn sends the last 30 of second.
  while (done < total) {
    struct iovec parts[2];
    int count = 0;
    if (done < firstLength) {
      parts[count++] = {const_cast<unsigned char*>(first + done), firstLength - done};
      parts[count++] = {const_cast<unsigned char*>(second), secondLength};
    } else {
      parts[count++] = {const_cast<unsigned char*>(second + (done - firstLength)), total - done};
    }
    const ssize_t n = pwritev(fd_, parts, count, static_cast<off_t>(offset_ + done));
    if (n < 0 && errno == EINTR) continue;
    // A full disk ends the write with what was stored.
    if (n < 0 && (errno == ENOSPC || errno == EDQUOT)) break;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

KorRc StagedWriter::Write(const unsigned char* data, std::uint32_t length, std::uint32_t* stored) {
  const std::uint64_t end = offset_ + kept_.size() + length;
  const std::uint64_t aligned = end & ~(kWriteAlignment - 1);
  if (aligned <= offset_) {
    kept_.insert(kept_.end(), data, data + length);
    *stored = length;
    return kNoError;
  }
  // Cannot go below zero, as the tail ends short of the next aligned offset. With offset_ 0 and
  // 65,535 bytes kept, another 65,535 give aligned 65,536: 1 byte of data goes out and 65,534 are
  // kept.
  const std::size_t fromData = static_cast<std::size_t>(aligned - offset_) - kept_.size();
  const long written = WriteAt(kept_.data(), kept_.size(), data, fromData);
  if (written < 0) return LastHostError();
  const auto wanted = static_cast<std::size_t>(aligned - offset_);
  if (static_cast<std::size_t>(written) < wanted) {
    // The disk is full: what this call gave counts only beyond what was kept.
    const auto storedBytes = static_cast<std::size_t>(written);
    // With 100 bytes kept, 160 stored count as 60 of this call, and 80 stored as 0.
    const std::size_t beyondKept = storedBytes > kept_.size() ? storedBytes - kept_.size() : 0;
    *stored = static_cast<std::uint32_t>(beyondKept);
    offset_ += static_cast<std::uint64_t>(written);
    kept_.clear();
    return kNoError;
  }
  offset_ = aligned;
  kept_.assign(data + fromData, data + length);
  endsInHole_ = false;
  *stored = length;
  return kNoError;
}

KorRc StagedWriter::Skip(std::uint64_t length) {
  // A run of holes costs no call: the file gets its size when it is flushed.
  const KorRc rc = StoreKept();
  if (rc != kNoError) return rc;
  offset_ += length;
  endsInHole_ = length != 0;
  return kNoError;
}

KorRc StagedWriter::StoreKept() {
  if (kept_.empty()) return kNoError;
  const long written = WriteAt(kept_.data(), kept_.size(), nullptr, 0);
  if (written < 0) return LastHostError();
  // offset_ and kept_ stay as they were, so a later flush starts again at the same offset.
  if (static_cast<std::size_t>(written) < kept_.size()) return kErrorDiskFull;
  offset_ += kept_.size();
  kept_.clear();
  endsInHole_ = false;
  return kNoError;
}

KorRc StagedWriter::Flush() {
  const KorRc rc = StoreKept();
  if (rc != kNoError) return rc;
  if (endsInHole_) {
    if (ftruncate(fd_, static_cast<off_t>(offset_)) != 0) return LastHostError();
    endsInHole_ = false;
  }
  // pwritev leaves the descriptor's position alone, so it is set here.
  if (lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) return LastHostError();
  return kNoError;
}

}  // namespace kelvarix
