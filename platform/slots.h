// Texts with slots: a "%s" (or "%d") in a text for a person stands for a
// value given with it. Each layer's descriptions and the program's own messages
// are filled the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvarix {

// Replaces the slots of `text` in turn with `values` (strings), verbatim: a
// value is never searched for slots, so a "%s" in a name stays as typed.
// Slots left over stay; values left over are dropped.
template <typename Values>
std::string FillSlots(std::string_view text, const Values& values) {
  std::string filled(text);
  std::size_t from = 0;
  for (const std::string& value : values) {
    const std::size_t slot = filled.find("%s", from);
    if (slot == std::string::npos) break;
    filled.replace(slot, 2, value);
    from = slot + value.size();
  }
  return filled;
}

}  // namespace kelvarix
