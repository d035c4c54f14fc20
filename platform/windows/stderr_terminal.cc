#include <windows.h>

#include <string>

#include "platform/terminal.h"
#include "platform/windows/wide_text.h"

namespace kelvarix {

bool StderrIsATerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// In UTF-16 through the console's own call: bytes written to a console are
// read in its code page (437, 850, 1252 ...), where the UTF-8 of a path such
// as C:\Users\José or of the system's descriptions in French or German would come
// out garbled. The carriage return and the backspaces move the cursor, as
// the console's processed output does by default.
void WriteToStderrTerminal(std::string_view text) {
  std::wstring wide;
  if (!Widen(text, &wide)) return;  // the program's texts and paths are UTF-8
  const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  const wchar_t* next = wide.data();
  DWORD left = static_cast<DWORD>(wide.size());
  while (left != 0) {
    DWORD written = 0;
    if (!WriteConsoleW(console, next, left, &written, nullptr) || written == 0) return;
    next += written;
    left -= written;
  }
}

}  // namespace kelvarix
