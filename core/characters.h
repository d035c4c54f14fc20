// The program's character handling: only a to z are letters to upper-case,
// and white space is space, tab, line feed, vertical tab, form feed and
// carriage return. Bytes 0x80 to 0xFF are neither.
#pragma once

namespace kelvarix {

// Upper-cases a to z only; every other byte stays as it is.
char UpperCase(char c);

// Space, tab, line feed, vertical tab, form feed, carriage return.
bool IsWhiteSpace(int c);

}  // namespace kelvarix
