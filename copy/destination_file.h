// The destination of a copy as the copy holds it. From the look-up that
// found it (the probe of an existing file) or made it (the create of a new
// one) on, the file is reached only through handles: a status handle that
// stays on the file whatever its names become, and the write handle while
// it is written. It is the one owner of the file the copy created or emptied:
// unless the copy is kept, that file is deleted on the way out, through the
// handles, and only from the directory where it was opened; a destination
// that was never written gets back the attributes the copy cleared.
#pragma once

#include <string>

#include "platform/services.h"

namespace kelvarix {

class DestinationFile {
 public:
  explicit DestinationFile(Services& os) : os_(os) {}
  DestinationFile(const DestinationFile&) = delete;
  DestinationFile& operator=(const DestinationFile&) = delete;
  // Deletes what was written and not kept, or puts back what was cleared,
  // and closes the handles.
  ~DestinationFile();

  // Takes a status handle on the file open on `probe` (an existing
  // destination, or the one just created).
  KorRc HoldExisting(FileHandle probe);
  // Clears the attributes of the existing destination, whose status was
  // `original`; they go back unless the file is written.
  KorRc ClearAttributes(const FileStatus& original);
  // Empties the existing destination and opens it for writing.
  KorRc EmptyForWriting();
  // Creates the destination, which the probe found missing: whatever has
  // appeared at its name since is left alone.
  KorRc Create(const std::string& path);

  FileHandle writer() const { return write_; }
  // Whether the copy created or emptied the file: the one it deletes.
  bool written() const { return written_; }
  FileHandle status() const { return status_; }

  // Closes the write handle; its code is the close's.
  KorRc CloseWriter();
  // The copy stays, whatever comes after.
  void Keep() { kept_ = true; }

 private:
  Services& os_;
  FileHandle status_{};
  bool statusOpen_ = false;
  FileHandle write_{};
  bool writeOpen_ = false;
  bool written_ = false;  // created or emptied by the copy
  bool kept_ = false;
  bool cleared_ = false;
  FileStatus original_;
};

}  // namespace kelvarix
