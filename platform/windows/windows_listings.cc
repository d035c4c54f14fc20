// The layer's searches: FindFirstFileW and FindNextFileW over a directory
// that the search holds open. A directory that is a link (symbolic link,
// junction) is never entered: it is listed as a file and deleted as a link;
// a volume mount point is where another file system begins, listed like a
// drive root, without "." (the removal stops there with 202).
#include <windows.h>
// After windows.h, which it needs.
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/file_times.h"
#include "platform/windows/link_rules.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_errors.h"
#include "platform/windows/windows_paths.h"
#include "platform/windows/windows_services.h"

namespace kelvarix {

namespace {

constexpr std::uint32_t kMayHaveAttributes = kAttrHidden | kAttrSystem | kAttrDirectory;
constexpr DWORD kEntryAttributes =
    kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive;

std::uint32_t Clamp32(std::uint64_t value) {
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

// The part of a mount point's reparse data that names its target.
struct MountPointData {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
  WCHAR names[1];
};

// Whether the mount point open on `handle` leads to a volume ("\??\Volume{")
// rather than to a directory (a junction).
bool LeadsToAVolume(HANDLE handle) {
  std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                       static_cast<DWORD>(data.size()), &got, nullptr) ||
      got < offsetof(MountPointData, names)) {
    return false;
  }
  MountPointData head;
  std::memcpy(&head, data.data(), offsetof(MountPointData, names));
  if (head.tag != IO_REPARSE_TAG_MOUNT_POINT) return false;
  const std::size_t at = offsetof(MountPointData, names) + head.substituteOffset;
  if (at + head.substituteLength > got) return false;
  const std::wstring target(reinterpret_cast<const wchar_t*>(data.data() + at),
                            head.substituteLength / sizeof(wchar_t));
  return target.rfind(L"\\??\\Volume{", 0) == 0;
}

// What a directory that is a reparse point is to the walk.
enum class Kind { kDirectory, kLink, kVolumeMount };

// A reparse point whose tag is known and names no other place (a cloud
// file's placeholder, a deduplicated file) is the directory itself; every
// other one is taken as a link, the tag unknown included (Wine reports
// none for a host's link).
Kind KindOf(HANDLE directory, DWORD attributes, DWORD tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return Kind::kDirectory;
  if (tag == IO_REPARSE_TAG_MOUNT_POINT && directory != INVALID_HANDLE_VALUE &&
      LeadsToAVolume(directory)) {
    return Kind::kVolumeMount;
  }
  if (tag != 0 && !IsReparseTagNameSurrogate(tag)) return Kind::kDirectory;
  return Kind::kLink;
}

// The reparse tag of the directory open on `handle`, where it has one.
DWORD TagOf(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return 0;
  return info.ReparseTag;
}

bool IsDotOrDotDot(const wchar_t* name) {
  return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

// One entry as the program sees it; 206 for a name that does not fit, with
// `*why` saying so, before anything else is done with the entry.
KorRc Describe(const std::wstring& directory, const WIN32_FIND_DATAW& data, FindEntry* entry,
               std::optional<Refusal>* why) {
  std::string name;
  if (!Narrow(data.cFileName, &name)) return kErrorInvalidParameter;
  *entry = FindEntry{};
  if (SetEntryName(name, entry) != kNoError) {
    *why = Refusal{
        RefusalKind::kNameTooLong,
        kErrorNameTooLong,
        {RefusalValue{std::to_wstring(name.size())}, RefusalValue{std::to_wstring(kEntryNameMax)}}};
    return kErrorNameTooLong;
  }
  SetPackedTimes(PackLocal(data.ftCreationTime), PackLocal(data.ftLastAccessTime),
                 PackLocal(data.ftLastWriteTime), entry);
  entry->size = Clamp32((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
  entry->allocatedSize = entry->size;
  entry->attributes = data.dwFileAttributes & kEntryAttributes;
  const bool reparseDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (reparseDirectory && !IsDotOrDotDot(data.cFileName)) {
    // Only a mount point needs a look at its target, to tell a junction
    // from a volume.
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (data.dwReserved0 == static_cast<DWORD>(IO_REPARSE_TAG_MOUNT_POINT)) {
      const std::wstring path = CallPath(directory + L"\\" + data.cFileName);
      handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    }
    if (KindOf(handle, data.dwFileAttributes, data.dwReserved0) == Kind::kLink) {
      entry->attributes &= ~kAttrDirectory;  // a link is listed as a file
    }
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  return kNoError;
}

}  // namespace

KorRc WindowsServices::FetchEntry(Search& search, FindEntry* buffer) {
  if (search.holds) return kErrorNoMoreFiles;
  for (;;) {
    if (!search.hasPending) {
      if (!FindNextFileW(search.find, &search.pending)) return LastWindowsError();
    }
    search.hasPending = false;
    const WIN32_FIND_DATAW& data = search.pending;
    if (search.rootLike && IsDotOrDotDot(data.cFileName)) continue;
    FindEntry entry;
    const KorRc rc = Describe(search.path, data, &entry, &refusal_);
    if (rc != kNoError) return rc;
    if ((entry.attributes & kMayHaveAttributes & ~search.mask) != 0) continue;
    *buffer = entry;
    return kNoError;
  }
}

// The full path of the directory that a search of the text `pattern` lists:
// the text before its wildcard.
bool WindowsServices::SearchedPath(std::string_view pattern, std::wstring* full) const {
  const std::size_t cut = pattern.find_last_of("\\/");
  const std::string directoryText(cut == std::string_view::npos ? std::string_view(".")
                                                                : pattern.substr(0, cut + 1));
  return SystemPath(directoryText, startDirectory_, full);
}

// A hold is the held directory's full path: the links on it are checked
// when it is searched, as for a search started from a text.
KorRc WindowsServices::Hold(const KorPath& pattern, Search* hold) {
  refusal_.reset();
  hold->holds = true;
  if (!SearchedPath(pattern.text(), &hold->path)) return kErrorPathNotFound;
  hold->path = WithoutTrailingSeparators(hold->path);
  return kNoError;
}

// Opens the directory at the search's path, itself and never a link there,
// and holds it without sharing its deletion. A failure of the open itself
// leaves `search.directory` invalid; a failure after it leaves it open.
KorRc WindowsServices::OpenListedDirectory(Search& search) {
  search.directory = CreateFileW(
      CallPath(search.path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (search.directory == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kErrorPathNotFound
                                                                          : LastWindowsError();
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(search.directory, &info)) return LastWindowsError();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return kErrorPathNotFound;
  // What the open handle says, and what the path says: Wine opens the
  // target of a host's link even when asked for the link itself, but
  // reports the link by path.
  const DWORD byPath = GetFileAttributesW(CallPath(search.path).c_str());
  const DWORD attributes =
      info.dwFileAttributes |
      (byPath != INVALID_FILE_ATTRIBUTES ? byPath & FILE_ATTRIBUTE_REPARSE_POINT : 0);
  const Kind kind = KindOf(search.directory, attributes, TagOf(search.directory));
  search.rootLike = kind == Kind::kVolumeMount;
  return kind == Kind::kLink ? kErrorPathNotFound : kNoError;  // a link is never followed
}

KorRc WindowsServices::StartSearch(const KorPath& pattern, FindAttributes mask, Search* started,
                                   FindEntry* first) {
  refusal_.reset();
  std::wstring full, wildcard;
  if (!Widen(std::string(pattern.Wildcard()), &wildcard)) return kErrorPathNotFound;
  const bool text = pattern.kind() == KorPath::Kind::kText;
  if (text) {
    if (!SearchedPath(pattern.text(), &full)) return kErrorPathNotFound;
  } else {
    const KorRc listed = ResolveListed(pattern, kErrorPathNotFound, &full);
    if (listed != kNoError) return listed;
  }
  const auto held =
      pattern.kind() == KorPath::Kind::kListed ? searches_.find(pattern.search()) : searches_.end();
  const bool topLevel = text || (held != searches_.end() && held->second.holds);
  // "desk\", "desk\\" and "desk\." name desk itself, opened without
  // following it, and held without sharing its deletion.
  Search& search = *started;
  search.mask = mask.bits;
  search.path = WithoutTrailingSeparators(full);
  search.topLevel = topLevel;
  if (topLevel) {
    const KorRc links = CheckLinksOnPath(CallPath(search.path), LastName::kNotFollowed, &refusal_);
    if (links != kNoError) return links;
  }
  KorRc rc = OpenListedDirectory(search);
  if (search.directory == INVALID_HANDLE_VALUE) return rc;
  if (rc == kNoError) rc = CheckDirectoryToEnter(CallPath(search.path), &refusal_);
  if (rc == kNoError) {
    const std::wstring listing =
        CallPath(search.path + (search.path.back() == L'\\' ? L"" : L"\\")) + wildcard;
    search.find = FindFirstFileW(listing.c_str(), &search.pending);
    if (search.find == INVALID_HANDLE_VALUE) rc = LastWindowsError();
    search.hasPending = rc == kNoError;
  }
  if (rc == kNoError) rc = FetchEntry(search, first);
  if (rc != kNoError) {
    if (search.find != INVALID_HANDLE_VALUE) FindClose(search.find);
    CloseHandle(search.directory);
    search.find = search.directory = INVALID_HANDLE_VALUE;
  }
  return rc;
}

KorRc WindowsServices::EndSearch(Search& search) {
  if (search.holds) return kNoError;
  const BOOL closed = FindClose(search.find);
  const BOOL released = CloseHandle(search.directory);
  return closed && released ? kNoError : LastWindowsError();
}

}  // namespace kelvarix
