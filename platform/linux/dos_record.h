// A file's DOS record: the extended attribute user.DOSATTRIB, where the DOS
// attributes that Linux has no place for and the file's creation time are
// kept, as Samba and Wine keep them. First its form (what a value says, and
// the value this program writes), then its reading and writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/kor_types.h"

namespace kelvarix {

// ---- The record's form ----

inline constexpr const char* kDosAttribName = "user.DOSATTRIB";

// What a user.DOSATTRIB value says: the attribute word, and the creation
// time where the value holds one.
struct DosAttrib {
  std::uint32_t attributes = 0;
  std::optional<ExactTime> created;
};

// What a user.DOSATTRIB value says, in every form that Samba or Wine write:
// the hex text alone (with or without "0x", with or without its NUL, with
// leading zeros), or the text and its NUL followed by Samba's versioned
// record (versions 1 to 5), whose attribute word and creation time count
// over the text. Nothing for a value that is none of these.
std::optional<DosAttrib> ParseDosAttrib(std::string_view value);

// The value that this program writes, in the form that Samba and Wine both
// read: the word as "0x" and lower-case hex with its NUL (all that Wine
// reads), padded to an even length, then a version-5 record as Samba writes
// it (flags: attributes and creation time valid; the word; the creation
// time in 100-ns units since 1601, little-endian).
std::string FormatDosAttrib(std::uint32_t attributes, const ExactTime& created);

// ---- Reading and writing the record ----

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
