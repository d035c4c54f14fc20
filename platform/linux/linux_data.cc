// The layer's data: reads, writes, the kernel's moves, holes passed in one
// step, flushes to the medium, seeks and closes of the handles that
// linux_files.cc opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/host_errors.h"
#include "platform/linux/kernel_copy.h"
#include "platform/linux/linux_services.h"
#include "platform/linux/status_fields.h"

namespace kelvarix {

namespace {

bool AllZeros(const unsigned char* bytes, std::uint32_t length) {
  return bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0;
}

}  // namespace

KorRc LinuxServices::ReadFrom(OpenFile& file, void* buffer, std::uint32_t length,
                              std::uint32_t* bytesRead) {
  if (!file.reader) return kErrorAccessDenied;
  return file.reader->Read(static_cast<unsigned char*>(buffer), length, bytesRead);
}

// Writes land on 64 KiB-aligned offsets (staged_writer.h); the zero-length
// write that ends a copy stores what is kept. A chunk of zeros, where the
// file holds nothing beyond, is left as a hole: it reads back the same, and
// a sparse source gives a sparse copy. Whether a chunk is zeros is read from
// the chunk itself, never from what another handle did.
KorRc LinuxServices::WriteTo(OpenFile& file, const void* buffer, std::uint32_t length,
                             std::uint32_t* bytesWritten) {
  StagedWriter* writer = file.writer.get();
  if (writer == nullptr) return kErrorAccessDenied;
  *bytesWritten = 0;
  if (length == 0) return writer->Flush();
  if (writer->MaySkip() && AllZeros(static_cast<const unsigned char*>(buffer), length)) {
    const KorRc rc = writer->Skip(length);
    if (rc == kNoError) *bytesWritten = length;
    return rc;
  }
  return writer->Write(static_cast<const unsigned char*>(buffer), length, bytesWritten);
}

// The first way of copying: the kernel moves the bytes (a clone where the
// file system shares extents and the destination is new or emptied, else
// the source's data extents with copy_file_range). Both handles then stand
// where the move ended, for whatever the caller does next.
KorRc LinuxServices::MoveRange(OpenFile& from, OpenFile& to, std::uint32_t length,
                               std::uint64_t* moved) {
  SparseReader* reader = from.reader.get();
  StagedWriter* writer = to.writer.get();
  if (reader == nullptr || writer == nullptr) return kErrorAccessDenied;
  KorRc rc = writer->Flush();
  if (rc != kNoError) return rc;
  const std::uint64_t at = reader->Position();
  if (writer->Offset() != at) return kErrorNotSupported;
  const int in = from.fd, out = to.fd;
  const bool empty = writer->MaySkip();
  struct stat st;
  if (at == 0 && empty && fstat(out, &st) == 0 && st.st_size == 0) {
    rc = CloneWhole(in, out, moved);
  }
  if (at != 0 || !empty || *moved == 0) {
    rc = MoveExtents(in, out, {at, empty}, length, &from.dataSeen, moved);
  }
  const std::uint64_t end = at + *moved;
  if (lseek(in, static_cast<off_t>(end), SEEK_SET) < 0 ||
      lseek(out, static_cast<off_t>(end), SEEK_SET) < 0) {
    return LastHostError();
  }
  reader->MovedTo(end);
  to.writer = std::make_unique<StagedWriter>(out, end, empty);
  return rc;
}

// Holes are passed by the readers' knowledge of them (sparse_reader.h): a
// file without holes, or a position in data already told about, costs no
// system call, so the copy may ask before every chunk.
KorRc LinuxServices::SkipHoles(OpenFile& first, OpenFile& second, std::uint64_t* passed) {
  SparseReader* reader = first.reader.get();
  SparseReader* otherReader = second.reader.get();
  StagedWriter* writer = second.writer.get();
  if (reader == nullptr || (otherReader == nullptr && writer == nullptr)) {
    return kErrorAccessDenied;
  }
  const std::uint64_t at = otherReader != nullptr ? otherReader->Position() : writer->Offset();
  if (reader->Position() != at) return kErrorInvalidParameter;
  // A writer's file that holds nothing beyond is a hole to its end.
  if (writer != nullptr && !writer->MaySkip()) return kNoError;
  std::uint64_t hole = reader->HoleAhead();
  if (hole != 0 && otherReader != nullptr) {
    // A reader past the cache goes on at an offset its device takes.
    hole = otherReader->Passable(reader->Passable(std::min(hole, otherReader->HoleAhead())));
  }
  if (hole == 0) return kNoError;
  if (writer != nullptr) {
    const KorRc rc = writer->Skip(hole);
    if (rc != kNoError) return rc;
  } else {
    otherReader->Pass(hole);
  }
  reader->Pass(hole);
  *passed = hole;
  return kNoError;
}

KorRc LinuxServices::CloseFile(OpenFile& file) {
  // What a write left kept is stored before the close; a failure to store it
  // is the close's.
  const KorRc flushed = file.writer ? file.writer->Flush() : kNoError;
  if (file.recordFd >= 0 && file.recordFd != file.fd) close(file.recordFd);
  if (file.directory >= 0) close(file.directory);
  if (file.lastStepsFd >= 0) close(file.lastStepsFd);
  const KorRc closed = close(file.fd) == 0 ? kNoError : LastHostError();
  return flushed != kNoError ? flushed : closed;
}

KorRc LinuxServices::Seek(OpenFile& file, std::int32_t distance, SeekFrom method,
                          std::uint32_t* newPosition) {
  if (file.writer) {
    const KorRc rc = file.writer->Flush();
    if (rc != kNoError) return rc;
  }
  int whence = method == SeekFrom::kBeginning ? SEEK_SET
               : method == SeekFrom::kCurrent ? SEEK_CUR
                                              : SEEK_END;
  off_t target = distance;
  // A reader that passed holes without reading knows the position itself.
  if (file.reader && whence == SEEK_CUR) {
    target = static_cast<off_t>(file.reader->Position()) + distance;
    whence = SEEK_SET;
  }
  const off_t position = lseek(file.fd, target, whence);
  if (position < 0) return LastHostError();
  const auto at = static_cast<std::uint64_t>(position);
  if (file.reader) file.reader->MovedTo(at);
  // Beyond an arbitrary position the file may hold data: no holes there.
  if (file.writer) file.writer = std::make_unique<StagedWriter>(file.fd, at, false);
  *newPosition = Clamp32(at);
  return kNoError;
}

// Writes out what the handle keeps, then makes the file's data and status
// durable (fsync: times, bits and extended attributes with the data), and a
// file created through this line of handles its name, by a flush of the
// directory it was created in. A status handle opens the file again for
// the flush; a directory is opened for reading for its own.
KorRc LinuxServices::FlushToMedium(OpenFile& file) {
  const KorRc stored = StoreKept(file);
  if (stored != kNoError) return stored;
  int fd = file.fd;
  bool opened = false;
  if (file.mode.access == Access::kStatusOnly) {
    const KorRc rc = ChangeDescriptor(OpenedFileOf(file), &fd, &opened);
    if (rc != kNoError) return rc;
  }
  KorRc rc = fsync(fd) == 0 ? kNoError : LastHostError();
  if (opened) close(fd);
  if (rc != kNoError || !file.created || file.directory < 0) return rc;
  const int directory = openat(file.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return LastHostError();
  rc = fsync(directory) == 0 ? kNoError : LastHostError();
  close(directory);
  return rc;
}

}  // namespace kelvarix
