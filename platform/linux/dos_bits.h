// Reading and writing the DOS record of a file: the extended attribute
// user.DOSATTRIB, where the attribute bits that Linux has no place for and
// the creation time live.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kor_types.h"
#include "platform/linux/dos_attributes.h"

namespace kelvarix {

// The attribute bits that live in user.DOSATTRIB. Read-only lives there
// too, as Samba keeps it, besides the missing write permission that Wine and
// every Linux program go by; directory comes from the file type alone.
inline constexpr std::uint32_t kStoredAttributes =
    kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;

// A file's user.DOSATTRIB as read: the value as stored (empty for none, or
// where it cannot be read) and what it says, its word cut to the stored
// attributes.
struct DosRecord {
  std::string value;
  DosAttrib said;
};

// The record of the file open on `fd` (not a path descriptor, which reads
// nothing).
DosRecord ReadDosRecordOf(int fd);

// Writes `record` as user.DOSATTRIB, or removes the attribute for an empty
// one, on the file open on `fd`. A file system without extended attributes
// drops it without an error.
KorRc WriteDosRecord(int fd, const std::string& record);

// Reads the record of `name` under the open directory `directory` (or the
// current directory for AT_FDCWD), following a link there only when asked.
// getxattrat (Linux 6.13) reads relative to the directory at once;
// where the kernel refuses that call (an older kernel, a filter that forbids
// it), a read goes through the directory's /proc link instead, a path walk
// per entry. One reader per layer remembers a refusal of the call itself.
class EntryDosRecords {
 public:
  DosRecord Read(int directory, const std::string& name, bool follow = false);

 private:
  bool useGetxattrat_ = true;
};

}  // namespace kelvarix
