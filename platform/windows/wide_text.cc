/*
 * Converts each way in two calls: the first, given no buffer, returns the length needed, and the
 * second fills a string resized to it.
 */
#include "platform/windows/wide_text.h"

#include <windows.h>

namespace kelvarix {

bool Widen(std::string_view utf8, std::wstring* wide) {
  wide->clear();
  // The call rejects a length of 0, so without this line empty text would count as a failure.
  if (utf8.empty()) return true;
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), nullptr, 0);
  if (length <= 0) return false;
  wide->resize(static_cast<std::size_t>(length));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                             static_cast<int>(utf8.size()), wide->data(), length) == length;
}

bool Narrow(std::wstring_view wide, std::string* utf8) {
  utf8->clear();
  if (wide.empty()) return true;
  // The size is passed, so no terminating null is counted: "é", one UTF-16 unit, gives 2.
  const int length =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                          nullptr, 0, nullptr, nullptr);
  if (length <= 0) return false;
  utf8->resize(static_cast<std::size_t>(length));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                             static_cast<int>(wide.size()), utf8->data(), length, nullptr,
                             nullptr) == length;
}

}  // namespace kelvarix
