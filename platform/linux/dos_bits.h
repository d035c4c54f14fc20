// Reading and writing the DOS bits that Linux has no place for (hidden,
// system, archive) in the extended attribute user.DOSATTRIB of a file.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kor_types.h"

namespace kelvarix {

// The attribute bits that live in user.DOSATTRIB; read-only comes from the
// permission bits and directory from the file type.
inline constexpr std::uint32_t kStoredAttributes = kAttrHidden | kAttrSystem | kAttrArchive;

// The DOS bits that user.DOSATTRIB of the file open on `fd` holds (a path
// descriptor too); 0 where it holds none or cannot be read. `record`, when
// given, receives the value as stored (empty for none).
std::uint32_t ReadDosBitsOf(int fd, std::string* record = nullptr);

// The value that stores `bits`: empty (no attribute) for none.
std::string DosRecordOf(std::uint32_t bits);

// Whether user.DOSATTRIB of `path` holds exactly `record` (no attribute at
// all for an empty one).
bool DosRecordStored(const std::string& path, const std::string& record);

// Writes `record` as user.DOSATTRIB, or removes the attribute for an empty
// one. A file system without extended attributes drops it without an error.
KorRc WriteDosRecord(const std::string& path, const std::string& record);

// Reads the DOS bits of `name` under the open directory `directory` (or the
// current directory for AT_FDCWD), following a link there only when asked.
// getxattrat (Linux 6.13) reads relative to the directory at once;
// where the kernel refuses that call (an older kernel, a filter that forbids
// it), a read goes through the directory's /proc link instead, a path walk
// per entry. One reader per layer remembers a refusal of the call itself.
class EntryDosBits {
 public:
  std::uint32_t Read(int directory, const std::string& name, bool follow = false,
                     std::string* record = nullptr);

 private:
  bool useGetxattrat_ = true;
};

}  // namespace kelvarix
