/*
 * Turns option text into flag bits, one blank-separated token at a time, OR-ing the bits of each.
 */
#include "app/options.h"

#include <cstddef>
#include <string_view>

#include "core/characters.h"

namespace kelvarix {

namespace {

// `token` must not be empty, since front() reads it. Letters count anywhere: /SAVE sets both bits.
std::uint16_t FlagsOfToken(std::string_view token) {
  std::uint16_t flags = 0;
  if (token.front() != '/' && token.front() != '-') return 0;
  if (token.find('A') != std::string_view::npos) flags |= OPT_CLEAR_ATTRIBUTES;
  if (token.find('V') != std::string_view::npos) flags |= OPT_VERIFY;
  return flags;
}

}  // namespace

void ParseOptions(std::string& optionText, std::uint16_t* optionFlags) {
  std::uint16_t flags = 0;
  for (char& c : optionText) c = UpperCase(c);

  const std::string_view text(optionText);
  std::size_t start = text.find_first_not_of(' ');
  while (start != std::string_view::npos) {
    // For the last token `end` is npos: substr stops at the text's end and the next search finds
    // nothing.
    const std::size_t end = text.find(' ', start);
    flags |= FlagsOfToken(text.substr(start, end - start));
    start = text.find_first_not_of(' ', end);
  }
  *optionFlags = flags;
}

}  // namespace kelvarix
