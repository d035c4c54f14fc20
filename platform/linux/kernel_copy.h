// Moving a file's bytes within the kernel: a clone of the whole file where
// the file system shares extents (XFS, btrfs), else each data extent of the
// source with copy_file_range, holes left as holes. Functions of descriptors
// only, so that a benchmark can drive them without the rest of the layer.
#pragma once

#include <cstdint>

#include "platform/kor_types.h"

namespace kelvarix {

// Where a move starts: the offset in the source and in the destination
// (the same where the kernel moves the bytes), and whether the destination holds nothing
// from there on, so that a hole there reads back as zeros.
struct MoveStart {
  std::uint64_t offset = 0;
  bool destinationEmpty = false;
};

// Where the source's data at an offset was last seen to end. Asking where
// data ends can cost the kernel as much as the data itself (tmpfs walks its
// pages to the next hole), so one answer serves the moves that follow
// within it: data does not turn into a hole unless a program punches one,
// and a hole punched into it meanwhile is copied as the zeros it reads as.
struct DataSeen {
  std::uint64_t from = 0;
  std::uint64_t to = 0;  // [from, to) was data; empty when to <= from
  bool Holds(std::uint64_t at) const { return from <= at && at < to; }
};

// One step of a move from `start.offset` on, at the same offset in both
// files: where the destination holds nothing beyond, the hole of the source
// there is passed whole (whatever its size: `length` bounds the data, not
// the holes); then the data that follows, up to `length` bytes, is copied
// with copy_file_range, going on after short copies, to where that data
// ends. The source is asked where its data lies when the step reaches a
// hole or data it has not seen, so a source that grows or gets data in a
// hole ahead is followed. A hole that ends the source gives the destination
// its size. `*moved` is how far both got, 0 at the end of the source as
// the kernel's copy sees it. Returns 0, or the host's code of what refused or
// failed; `*moved` then counts only what the destination holds, a hole
// only with data after it or the destination's size.
KorRc MoveExtents(int source, int destination, const MoveStart& start, std::uint64_t length,
                  DataSeen* seen, std::uint64_t* moved);

// Clones the whole source into the empty destination; `*cloned` is the
// destination's size after it. Returns the host's code where the file
// system cannot (not the same one, or it shares no extents).
KorRc CloneWhole(int source, int destination, std::uint64_t* cloned);

}  // namespace kelvarix
