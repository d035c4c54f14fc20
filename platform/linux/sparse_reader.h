// The reads of one open file that know its holes. Where the file has holes,
// the file system is asked where the hole or the data at the reads'
// position ends when the reads reach a part it has not told about: one
// look-up per hole and per run of data, none per chunk, and data that
// another program writes into a hole further ahead is still read. A hole
// can be passed in one step; a chunk that lies wholly in a known hole is
// given as zeros without reading it. A file without holes is read as it
// is, with no extra call.
#pragma once

#include <cstdint>

#include "platform/kor_types.h"

namespace kelvarix {

// Where a read past the cache of the file open on `fd` may begin and end:
// the file system's own alignment where statx tells it (Linux 6.1 and
// later), else its device's logical block size, else 4096, which every
// device takes. A device of 4096-byte sectors refuses a read at an offset
// of 1 KiB, where a hole of a file system of 1 KiB blocks may end.
std::uint32_t DirectReadAlignment(int fd);

class SparseReader {
 public:
  // `alignment` (0: none): the descriptor reads past the system's cache
  // (O_DIRECT), where a read must begin and end on offsets that are
  // multiples of it: one that gives fewer bytes than asked is the end of
  // the file, and nothing is read after it.
  explicit SparseReader(int fd, std::uint32_t alignment = 0)
      : fd_(fd), direct_(alignment != 0), alignment_(alignment) {}

  // Reads up to `length` bytes (fewer only at the end of the file).
  KorRc Read(unsigned char* buffer, std::uint32_t length, std::uint32_t* got);

  // The bytes of hole from the position on: 0 where data lies there, at the
  // end of the file, and where the file has no holes.
  std::uint64_t HoleAhead();
  // Passes `length` bytes of the hole ahead (at most HoleAhead()).
  void Pass(std::uint64_t length);
  // The most of `length` bytes ahead that can be passed with the next read
  // still beginning where a read past the cache may begin: a hole that ends
  // between two such offsets is passed up to the one before its end, and
  // read from there.
  std::uint64_t Passable(std::uint64_t length) const;

  // Where the next read starts; the descriptor's own position may differ.
  std::uint64_t Position() const { return position_; }
  // The descriptor's position after a seek by the caller (the descriptor
  // stands there).
  void MovedTo(std::uint64_t position);

 private:
  // Learns the descriptor's position and whether the file has holes, once.
  void Check();
  KorRc ReadFromDescriptor(unsigned char* buffer, std::uint32_t length, std::uint32_t* got);
  // Asks the file system where the hole or the data at position_ ends,
  // unless it told that before.
  void Locate();

  int fd_;
  bool direct_;
  std::uint32_t alignment_;
  bool checked_ = false;  // whether the file has been asked for holes
  bool sparse_ = false;
  std::uint64_t position_ = 0;  // where the next read starts
  bool positioned_ = true;      // whether the descriptor stands there
  // What the file system last told: [position_, holeEnd_) is a hole, or
  // [position_, dataEnd_) is data; neither once position_ has passed both.
  std::uint64_t holeEnd_ = 0;
  std::uint64_t dataEnd_ = 0;
};

}  // namespace kelvarix
