// Fuzzes the text a terminal is shown: whatever the bytes, what comes out
// holds no control character and is valid UTF-8 without a C1 control, and a
// text that holds none of them comes out as it went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/visible_text.h"

namespace {

// The length of the well-formed UTF-8 sequence at `at` (Unicode's table of
// well-formed byte sequences), 0 for none; written apart from the program's
// own so that the two are checked against each other.
std::size_t WellFormed(const std::string& s, std::size_t at) {
  const auto b = [&](std::size_t i) {
    return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u;
  };
  const auto in = [](unsigned v, unsigned low, unsigned high) { return v >= low && v <= high; };
  const unsigned c = b(0);
  if (c < 0x80) return 1;
  if (in(c, 0xC2, 0xDF)) return in(b(1), 0x80, 0xBF) ? 2 : 0;
  const unsigned low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  const unsigned high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  if (in(c, 0xE0, 0xEF)) return in(b(1), low, high) && in(b(2), 0x80, 0xBF) ? 3 : 0;
  if (in(c, 0xF0, 0xF4)) {
    return in(b(1), low, high) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Valid UTF-8 with no C0 control, no DEL and no C1 control.
bool Harmless(const std::string& s) {
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t length = WellFormed(s, at);
    const auto first = static_cast<unsigned char>(s[at]);
    if (length == 0 || first < 0x20 || first == 0x7F) return false;
    if (first == 0xC2 && static_cast<unsigned char>(s[at + 1]) <= 0x9F) return false;
    at += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string shown = kelvarix::VisibleText(text);
  if (!Harmless(shown)) std::abort();
  if (Harmless(text) && shown != text) std::abort();
  if (shown.size() > 4 * text.size()) std::abort();
  return 0;
}
