// The reads of one open file that know its holes. A chunk that lies wholly
// in a hole is given as zeros without reading it. Where a hole lies is asked
// of the file system when the reads reach it, and asked again only after
// kHoleRecheck bytes of it: a hole costs a look-up per 16 MiB, not one per
// chunk, and data that another program writes into a hole further ahead is
// still read. A file without holes is read as it is, with no extra call.
#pragma once

#include <cstdint>

#include "platform/kor_types.h"

namespace kelvarix {

// How much of a hole is passed before the file system is asked again.
inline constexpr std::uint64_t kHoleRecheck = std::uint64_t{16} << 20;

class SparseReader {
 public:
  explicit SparseReader(int fd) : fd_(fd) {}

  // Reads up to `length` bytes (fewer only at the end of the file).
  KorRc Read(unsigned char* buffer, std::uint32_t length, std::uint32_t* got);

  // Where the next read starts; the descriptor's own position may differ.
  std::uint64_t Position() const { return position_; }
  // The descriptor's position after a seek by the caller (the descriptor
  // stands there).
  void MovedTo(std::uint64_t position);

 private:
  // Learns the descriptor's position and whether the file has holes, once.
  void Check();
  KorRc ReadFromDescriptor(unsigned char* buffer, std::uint32_t length, std::uint32_t* got);
  // Asks the file system where the hole or the data at position_ ends.
  void Locate();

  int fd_;
  bool checked_ = false;  // whether the file has been asked for holes
  bool sparse_ = false;
  std::uint64_t position_ = 0;  // where the next read starts
  bool positioned_ = true;      // whether the descriptor stands there
  std::uint64_t holeEnd_ = 0;   // the end of the hole that position_ lies in
  std::uint64_t dataEnd_ = 0;   // the end of the data that position_ lies in
  std::uint64_t askedAt_ = 0;   // where the file system was last asked
};

}  // namespace kelvarix
