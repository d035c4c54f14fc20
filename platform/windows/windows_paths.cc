#include "platform/windows/windows_paths.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "platform/windows/wide_text.h"

namespace kelvarix {

namespace {

// Plain paths stop at MAX_PATH (260) characters, directories 12 earlier
// (room for an 8.3 name).
constexpr std::size_t kPlainPathLimit = MAX_PATH - 12;

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool IsDriveLetter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

bool IsVerbatim(const std::wstring& path) {
  return path.rfind(L"\\\\?\\", 0) == 0;
}

// Past the separator that ends the name starting at `from`, or the end.
std::size_t PastName(const std::wstring& full, std::size_t from) {
  const std::size_t end = full.find_first_of(L"\\/", from);
  return end == std::wstring::npos ? full.size() : end + 1;
}

// The root of a full path, with a separator at its end.
std::wstring RootOf(const std::wstring& full) {
  std::wstring root = full.substr(0, RootLength(full));
  if (root.empty() || !IsSeparator(root.back())) root += L"\\";
  return root;
}

// The path made absolute by the layer's own rules, not yet normalised.
std::wstring Anchored(const std::wstring& path, const std::wstring& start) {
  const bool colon = path.size() >= 2 && path[1] == L':';
  const bool drive = colon && IsDriveLetter(path[0]);
  if (drive && path.size() >= 3 && IsSeparator(path[2])) return path;
  if (drive) return path.substr(0, 2) + L"\\" + path.substr(2);
  // A drive root whose letter is none (".:\", "/:\"): the start's own root,
  // as the Linux build takes any such text for its drive root.
  if (colon && path.size() == 3 && IsSeparator(path[2])) return RootOf(start);
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return path;  // UNC
  if (IsSeparator(path[0])) return RootOf(start) + path.substr(1);
  return start + (IsSeparator(start.back()) ? L"" : L"\\") + path;
}

// Windows' own normalisation of an absolute path, for any length.
bool Normalised(const std::wstring& absolute, std::wstring* full) {
  DWORD size = static_cast<DWORD>(absolute.size() + MAX_PATH);
  for (int attempt = 0; attempt < 3; ++attempt) {
    full->assign(size, L'\0');
    const DWORD length = GetFullPathNameW(absolute.c_str(), size, full->data(), nullptr);
    if (length == 0) return false;
    if (length < size) {
      full->resize(length);
      return true;
    }
    size = length + 1;
  }
  return false;
}

}  // namespace

bool SystemPath(const std::string& userPath, const std::wstring& startDirectory,
                std::wstring* full) {
  std::wstring wide;
  if (userPath.empty() || !Widen(userPath, &wide) || wide.find(L'\0') != std::wstring::npos) {
    return false;
  }
  if (IsVerbatim(wide)) {
    *full = wide;
    return true;
  }
  return Normalised(Anchored(wide, startDirectory), full);
}

std::size_t RootLength(const std::wstring& full) {
  const bool prefixed = IsVerbatim(full) || full.rfind(L"\\\\.\\", 0) == 0;
  const std::size_t at = prefixed ? 4 : 0;  // past "\\?\" or "\\.\"
  if (full.size() >= at + 2 && full[at + 1] == L':') return std::min(full.size(), at + 3);
  if (prefixed && full.size() >= 8 && _wcsnicmp(full.c_str() + 4, L"UNC\\", 4) == 0) {
    return PastName(full, PastName(full, 8));  // "\\?\UNC\server\share\"
  }
  if (prefixed) return PastName(full, 4);    // a device or volume: "\\.\NUL", "\\?\Volume{...}\"
  return PastName(full, PastName(full, 2));  // "\\server\share\"
}

std::wstring WithoutTrailingSeparators(std::wstring full) {
  std::size_t keep = 1;
  const std::size_t from = IsVerbatim(full) ? 4 : 0;
  if (full.size() >= from + 3 && full[from + 1] == L':') keep = from + 3;  // "C:\"
  while (full.size() > keep && IsSeparator(full.back())) full.pop_back();
  return full;
}

std::wstring VerbatimPath(const std::wstring& full) {
  if (IsVerbatim(full)) return full;
  if (full.rfind(L"\\\\.\\", 0) == 0) return L"\\\\?\\" + full.substr(4);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring CallPath(const std::wstring& full) {
  return full.size() <= kPlainPathLimit ? full : VerbatimPath(full);
}

std::wstring ShownPath(const std::wstring& callPath) {
  if (!IsVerbatim(callPath)) return callPath;
  if (_wcsnicmp(callPath.c_str() + 4, L"UNC\\", 4) == 0) return L"\\" + callPath.substr(8);
  return callPath.substr(4);
}

}  // namespace kelvarix
