// The DOS attributes that Linux has no place for, and a file's creation
// time, kept in the extended attribute user.DOSATTRIB as Samba and Wine keep
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/kor_types.h"

namespace kelvarix {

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

}  // namespace kelvarix
