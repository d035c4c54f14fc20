// Text as the program carries it (UTF-8) and as Windows takes it (UTF-16).
#pragma once

#include <string>
#include <string_view>

namespace kelvarix {

// UTF-8 to UTF-16. False for bytes that are not UTF-8: such a path names no
// file that Windows could hold.
bool Widen(std::string_view utf8, std::wstring* wide);

// UTF-16 to UTF-8. False for a lone surrogate, which UTF-8 cannot carry.
bool Narrow(std::wstring_view wide, std::string* utf8);

}  // namespace kelvarix
