#include "platform/windows/windows_services.h"

#include <cstdio>
#include <cstring>

#include "platform/status_dates.h"
#include "platform/windows/status_access.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_errors.h"
#include "platform/windows/windows_paths.h"

namespace kelvarix {

namespace {

// ntdll's own version call: GetVersionEx answers what a compatibility shim
// tells the program, RtlGetVersion what the system is.
using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);

bool RunningVersion(DWORD* major, DWORD* minor) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  const auto call = reinterpret_cast<RtlGetVersionCall>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (call == nullptr) return false;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (call(&info) != 0) return false;
  *major = info.dwMajorVersion;
  *minor = info.dwMinorVersion;
  return true;
}

// The drive the system was started from, counted from 1 for A: the drive of
// the system directory.
bool BootDrive(std::uint32_t* drive) {
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length < 2 || system[1] != L':') return false;
  const wchar_t letter =
      system[0] >= L'a' ? static_cast<wchar_t>(system[0] - L'a' + L'A') : system[0];
  if (letter < L'A' || letter > L'Z') return false;
  *drive = static_cast<std::uint32_t>(letter - L'A' + 1);
  return true;
}

// Deletion that ignores read-only, from Windows 10 1809 on; the header
// declares it only for builds that need that version.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x01;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
struct DispositionInfoEx {
  DWORD flags;
};

// The attributes that a file keeps while it loses read-only for its
// deletion.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Whether a refusal says the system does not know the request (an older
// Windows, Wine 8, a file system without it), not that it refuses the file.
bool Unknown(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_LEVEL;
}

KorRc SetAttributesOf(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) ? kNoError
                                                                               : LastWindowsError();
}

KorRc SetDeletion(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(deleted ? TRUE : FALSE)};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)
             ? kNoError
             : LastWindowsError();
}

// Where the system knows no deletion that ignores read-only, the file loses
// read-only through the same handle for the deletion. Its attributes come
// back if the deletion is refused (whose code is the result), and also after
// it when the file has other names, which show the same attributes: if they
// cannot come back then, the deletion is called off.
KorRc DeleteClearingReadOnly(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info) {
  const DWORD attributes = info.dwFileAttributes & kKeptAttributes;
  const KorRc cleared = SetAttributesOf(file, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (cleared != kNoError) return cleared;
  const KorRc deleted = SetDeletion(file, true);
  if (deleted == kNoError && info.nNumberOfLinks <= 1) return kNoError;
  const KorRc restored = SetAttributesOf(file, attributes);
  if (deleted != kNoError || restored == kNoError) return deleted;
  const KorRc kept = SetDeletion(file, false);
  return kept != kNoError ? kept : restored;
}

std::wstring CurrentDirectory() {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::wstring directory(size, L'\0');
  const DWORD length = GetCurrentDirectoryW(size, directory.data());
  directory.resize(length < size ? length : 0);
  return directory;
}

}  // namespace

WindowsServices::WindowsServices() : startDirectory_(CurrentDirectory()) {
  if (startDirectory_.empty()) startFailure_ = "cannot find the directory it started in";
}

WindowsServices::WindowsServices(const std::string& startDirectory) {
  std::wstring full;
  if (!SystemPath(startDirectory, CurrentDirectory(), &full)) {
    startFailure_ = "cannot find the start directory " + startDirectory;
  }
  startDirectory_ = WithoutTrailingSeparators(full);
}

WindowsServices::~WindowsServices() {
  for (const auto& [handle, file] : files_) CloseHandle(file.handle);
  for (auto& [handle, search] : searches_) EndSearch(search);
  for (const auto& [block, size] : blocks_) UnmapBlock(block, size);
}

KorRc WindowsServices::Resolve(const KorPath& path, LastName last, KorRc unnamed,
                               std::wstring* callPath) const {
  refusal_.reset();
  std::wstring full;
  if (path.kind() != KorPath::Kind::kText) {
    const KorRc rc = ResolveListed(path, unnamed, &full);
    *callPath = CallPath(full);
    if (rc != kNoError || last == LastName::kNotFollowed) return rc;
    return CheckLinksOnPath(*callPath, last, &refusal_);
  }
  if (!SystemPath(std::string(path.text()), startDirectory_, &full)) return unnamed;
  *callPath = CallPath(full);
  return CheckLinksOnPath(*callPath, last, &refusal_);
}

KorRc WindowsServices::ResolveListed(const KorPath& path, KorRc unnamed, std::wstring* full) const {
  const auto search = searches_.find(path.search());
  if (path.kind() == KorPath::Kind::kListed) {
    if (search == searches_.end()) return kErrorInvalidHandle;
    *full = search->second.path;
    return kNoError;
  }
  if (search == searches_.end()) return kErrorInvalidHandle;
  if (search->second.holds) return unnamed;  // it lists no entries
  // One name as the directory lists it: one that could lead elsewhere
  // ("", ".", "..", a separator in it) names nothing.
  std::wstring name;
  const std::string_view listed = path.name();
  if (listed.empty() || listed == "." || listed == ".." ||
      listed.find_first_of("\\/") != std::string_view::npos || !Widen(std::string(listed), &name)) {
    return unnamed;
  }
  const std::wstring& directory = search->second.path;
  *full = directory + (directory.back() == L'\\' ? L"" : L"\\") + name;
  return kNoError;
}

// ---- Removal ----

// A read-only file is deleted as it is, its attributes left to its other
// names; every other file by its name alone.
KorRc WindowsServices::RemoveNamedFile(const KorPath& path) {
  std::wstring target;
  const KorRc resolved = Resolve(path, LastName::kNotFollowed, kErrorFileNotFound, &target);
  if (resolved != kNoError) return resolved;
  const DWORD attributes = GetFileAttributesW(target.c_str());
  const bool known = attributes != INVALID_FILE_ATTRIBUTES;
  if (known && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return DeleteDirectoryLink(target);
  }
  if (known && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return DeleteReadOnlyFile(target);
  return DeleteFileW(target.c_str()) ? kNoError : LastWindowsError();
}

// Opened as the file (a link as the link) for its deletion and, should the
// system need it, its attributes; a directory is not opened.
KorRc WindowsServices::DeleteReadOnlyFile(const std::wstring& target) {
  const HANDLE file = OpenForStatus(DELETE, [&](DWORD access) {
    return CreateFileW(target.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  });
  if (file == INVALID_HANDLE_VALUE) return LastWindowsError();
  KorRc rc = DeleteOpenFile(file);
  if (!CloseHandle(file) && rc == kNoError) rc = LastWindowsError();
  return rc;
}

// Deletes the file open on `file`, which has DELETE access: the name goes
// when the last handle of the file is closed. A read-only file is deleted
// too, its attributes unchanged.
KorRc WindowsServices::DeleteOpenFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return LastWindowsError();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kErrorAccessDenied;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return SetDeletion(file, true);
  DispositionInfoEx ignoringReadOnly{kDispositionDelete | kDispositionIgnoreReadOnly};
  if (SetFileInformationByHandle(file, kDispositionInfoEx, &ignoringReadOnly,
                                 sizeof ignoringReadOnly)) {
    return kNoError;
  }
  if (!Unknown(GetLastError())) return LastWindowsError();
  return DeleteClearingReadOnly(file, info);
}

// The file's own handle deletes it where it may; any other handle reaches
// the same file once more for that, sharing everything.
KorRc WindowsServices::DeleteOpen(OpenFile& opened) {
  if ((opened.access & DELETE) != 0) return DeleteOpenFile(opened.handle);
  KorRc rc = kNoError;
  const HANDLE file = OpenForStatus(
      DELETE, [&](DWORD access) { return Reopen(opened.handle, access, kShareAll, &rc); });
  if (file == INVALID_HANDLE_VALUE) return rc;
  rc = DeleteOpenFile(file);
  if (!CloseHandle(file) && rc == kNoError) rc = LastWindowsError();
  return rc;
}

// A directory link (symbolic link, junction) is listed as a file and deleted
// as a link, through a handle of the link itself: what it points to stays.
// Where the system opens the target instead (Wine, for a host's link), the
// deletion is refused with 5 rather than reach outside.
KorRc WindowsServices::DeleteDirectoryLink(const std::wstring& target) {
  const HANDLE link =
      CreateFileW(target.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (link == INVALID_HANDLE_VALUE) return LastWindowsError();
  BY_HANDLE_FILE_INFORMATION info;
  KorRc rc = kNoError;
  if (!GetFileInformationByHandle(link, &info)) {
    rc = LastWindowsError();
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    rc = kErrorAccessDenied;
  } else {
    FILE_DISPOSITION_INFO dispose{TRUE};
    if (!SetFileInformationByHandle(link, FileDispositionInfo, &dispose, sizeof dispose)) {
      rc = LastWindowsError();
    }
  }
  CloseHandle(link);
  return rc;
}

KorRc WindowsServices::RemoveNamedDirectory(const KorPath& path) {
  std::wstring target;
  const KorRc resolved = Resolve(path, LastName::kNotFollowed, kErrorFileNotFound, &target);
  if (resolved != kNoError) return resolved;
  return RemoveDirectoryW(target.c_str()) ? kNoError : LastWindowsError();
}

// ---- Process ----

KorRc WindowsServices::ChangeCurrentDirectory(const KorPath& path) {
  std::wstring target;
  const KorRc resolved = Resolve(path, LastName::kFollowed, kErrorPathNotFound, &target);
  if (resolved != kNoError) return resolved;
  if (SetCurrentDirectoryW(target.c_str())) return kNoError;
  const DWORD error = GetLastError();
  // A missing directory is 2 here, a file in its place 267: both are a
  // path that was not found.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY) {
    return kErrorPathNotFound;
  }
  return static_cast<KorRc>(error);
}

KorRc WindowsServices::SystemValue(std::uint32_t index, std::uint32_t* value) {
  if (index == kSysBootDrive) return BootDrive(value) ? kNoError : kErrorGeneralFailure;
  if (index != kSysVersionMajor && index != kSysVersionMinor) return kErrorInvalidParameter;
  DWORD major = 0, minor = 0;
  if (!RunningVersion(&major, &minor)) return kErrorGeneralFailure;
  // The internal form counts in tenths: Windows 6.1 is "60.10".
  *value = static_cast<std::uint32_t>((index == kSysVersionMajor ? major : minor) * 10);
  return kNoError;
}

void* WindowsServices::MapBlock(std::uint32_t size) {
  return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

KorRc WindowsServices::UnmapBlock(void* block, std::size_t) {
  return VirtualFree(block, 0, MEM_RELEASE) ? kNoError : LastWindowsError();
}

// 110 is the layer's answer for a file missing under "open if it exists":
// the system's description of it would speak of a device.
std::string WindowsServices::DescribeCode(KorRc rc) const {
  return DescriptionOfCode(rc == kErrorOpenFailed ? kErrorFileNotFound : rc);
}

std::string WindowsServices::DescribeRefusal(const Refusal& refusal) const {
  return kelvarix::DescriptionOfRefusal(refusal);
}

// Windows confines no job: docs/windows-layer.md says what would.
KorRc WindowsServices::ConfineJob(JobKind, OpenFile*, const KorPath&) {
  return kNoError;
}

void WindowsServices::EndProcess(std::uint32_t code) {
  std::fflush(stdout);
  ExitProcess(code);
}

}  // namespace kelvarix
