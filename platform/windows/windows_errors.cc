/*
 * Passes the system's error numbers on as return codes, and looks up the words for a code in the
 * system's messages.
 */
#include "platform/windows/windows_errors.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace kelvarix {

KorRc LastWindowsError() {
  const DWORD error = GetLastError();
  // A failure that left no error set must still come back as a failure.
  return error == ERROR_SUCCESS ? kErrorGeneralFailure : static_cast<KorRc>(error);
}

std::string WordsOfCode(KorRc rc) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, rc, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words;
  if (length != 0) Narrow(std::wstring_view(text, length), &words);
  if (text != nullptr) LocalFree(text);
  // "Access is denied.\r\n" becomes "Access is denied"; if nothing is left, code 5 gives "Error
  // 5".
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                            words.back() == '.')) {
    words.pop_back();
  }
  return words.empty() ? "Error " + std::to_string(rc) : words;
}

}  // namespace kelvarix
