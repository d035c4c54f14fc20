// Text from outside the program (a name, a path, a typed answer, a version
// given) as a terminal must show it. A terminal obeys the control characters
// it is given: a file named "a" ESC "]0;PWNED" BEL sets the window's title,
// ESC "[1A" ESC "[2K" erases the line above so that a forged one can be drawn
// in its place, ESC "[6n" makes the terminal type its answer at the prompt of
// whoever runs the program. Shown with its control characters as escapes, as
// ls and rm -v show such a name, the name is seen for what it is.
#pragma once

#include <string>
#include <string_view>

namespace kelvarix {

// `text` with every control character and every byte that is not part of
// valid UTF-8 as a visible escape: \a \b \t \n \v \f \r for those seven; the
// other C0 controls and DEL as a backslash and three octal digits (\033,
// \000, \177); the C1 controls U+0080 to U+009F (encoded in UTF-8 or as a
// stray byte) and each byte of an invalid sequence (a truncated or overlong
// one, a surrogate, a code point past U+10FFFF) as \x and two hex digits a
// byte (\xc2\x9b, \x9b). Everything else stays as it is: printable ASCII,
// the backslash (the separator of the paths the program prints) and every
// other character of valid UTF-8. The form is for reading: a name that holds
// the four characters \033 looks like one that holds ESC.
std::string VisibleText(std::string_view text);

}  // namespace kelvarix
