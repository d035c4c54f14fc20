/*
 * Plain range comparisons do the work, so the locale has no influence.
 */
#include "core/characters.h"

namespace kelvarix {

char UpperCase(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsWhiteSpace(int c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace kelvarix
