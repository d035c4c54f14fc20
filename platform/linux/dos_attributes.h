// The DOS attributes that Linux has no place for (hidden, system, archive),
// kept in the extended attribute user.DOSATTRIB as Samba and Wine keep them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarix {

inline constexpr const char* kDosAttribName = "user.DOSATTRIB";

// The attribute word held in a user.DOSATTRIB value: the text "0x" and hex
// digits (with or without a trailing NUL), or Samba's binary forms. Nothing
// for a value that is neither.
std::optional<std::uint32_t> ParseDosAttrib(std::string_view value);

// The text "0x" followed by the word in lower-case hex, without a NUL.
std::string FormatDosAttrib(std::uint32_t attributes);

}  // namespace kelvarix
