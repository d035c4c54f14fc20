// The writes of one open file, landed on 64 KiB-aligned offsets: file systems
// such as ext4 store a run of aligned 64 KiB writes much faster than the
// same bytes in 65,535-byte pieces. What does not reach the next aligned
// offset (less than 64 KiB) is kept for the write that follows, or for the
// flush that ends the file. A skipped range is left as a hole.
//
// A full disk is still reported at a write: a call that could not store
// what it was given (or what an earlier call left kept) reports fewer bytes
// than it was given, and a flush that cannot store the kept bytes fails
// with the host's code (112 for a full disk).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kor_types.h"

namespace kelvarix {

inline constexpr std::uint64_t kWriteAlignment = std::uint64_t{64} * 1024;

class StagedWriter {
 public:
  // Writes the file open on `fd` from `offset` on. `empty` says that the
  // file holds nothing from `offset` on, so a skipped range reads back as
  // zeros: only then may ranges be skipped.
  StagedWriter(int fd, std::uint64_t offset, bool empty)
      : fd_(fd), offset_(offset), empty_(empty) {}

  // Takes `length` bytes: writes what ends on an aligned offset, keeps the
  // rest. `*stored` is `length` unless the disk filled (then the bytes of
  // this call that were stored, 0 when not even the kept ones fit).
  KorRc Write(const unsigned char* data, std::uint32_t length, std::uint32_t* stored);

  // Whether a range may be skipped: the file holds nothing beyond.
  bool MaySkip() const { return empty_; }
  // Where the next byte goes, once what is kept has been flushed.
  std::uint64_t Offset() const { return offset_ + kept_.size(); }
  // Leaves `length` bytes as a hole, after writing what is kept; where that
  // fails, nothing moves.
  KorRc Skip(std::uint64_t length);

  // Writes what is kept and gives the file its whole size where it ends in a
  // hole. Afterwards the descriptor's position is the end of what was
  // written, for whoever uses it next.
  KorRc Flush();

 private:
  // Writes what is kept; 112 where the disk cannot take it all.
  KorRc StoreKept();
  // Writes `first` then `second` at offset_; the bytes stored, or -1 with
  // errno for an error other than a full disk.
  long WriteAt(const unsigned char* first, std::size_t firstLength, const unsigned char* second,
               std::size_t secondLength);

  int fd_;
  std::uint64_t offset_;  // where the kept bytes begin
  std::vector<unsigned char> kept_;
  bool empty_;
  bool endsInHole_ = false;
};

}  // namespace kelvarix
