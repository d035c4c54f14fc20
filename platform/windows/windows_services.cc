#include "platform/windows/windows_services.h"

#include <cstdio>
#include <cstring>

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
  for (const auto& [handle, file] : files_) CloseHandle(file);
  for (auto& [handle, search] : searches_) {
    if (search.find != INVALID_HANDLE_VALUE) FindClose(search.find);
    CloseHandle(search.directory);
  }
  for (void* block : blocks_) VirtualFree(block, 0, MEM_RELEASE);
}

bool WindowsServices::Resolve(const std::string& path, std::wstring* callPath) const {
  std::wstring full;
  if (!SystemPath(path, startDirectory_, &full)) return false;
  *callPath = CallPath(full);
  return true;
}

// ---- Removal ----

KorRc WindowsServices::KorDelete(const std::string& path) {
  std::wstring target;
  if (!Resolve(path, &target)) return kErrorFileNotFound;
  const DWORD attributes = GetFileAttributesW(target.c_str());
  const bool directoryLink = attributes != INVALID_FILE_ATTRIBUTES &&
                             (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                             (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!directoryLink) return DeleteFileW(target.c_str()) ? kNoError : LastWindowsError();
  return DeleteDirectoryLink(target);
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

KorRc WindowsServices::KorDeleteDir(const std::string& path) {
  std::wstring target;
  if (!Resolve(path, &target)) return kErrorFileNotFound;
  return RemoveDirectoryW(target.c_str()) ? kNoError : LastWindowsError();
}

// ---- Process ----

KorRc WindowsServices::KorSetCurrentDir(const std::string& path) {
  std::wstring target;
  if (!Resolve(path, &target)) return kErrorPathNotFound;
  if (SetCurrentDirectoryW(target.c_str())) return kNoError;
  const DWORD error = GetLastError();
  // A missing directory is 2 here, a file in its place 267: both are a
  // path that was not found.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY) {
    return kErrorPathNotFound;
  }
  return static_cast<KorRc>(error);
}

KorRc WindowsServices::KorQuerySysInfo(std::uint32_t first, std::uint32_t last, void* buffer,
                                       std::uint32_t length) {
  if (first == 0 || last < first) return kErrorInvalidParameter;
  if (length < (std::uint64_t{last} - first + 1) * 4) return kErrorBufferOverflow;
  auto* values = static_cast<unsigned char*>(buffer);
  for (std::uint32_t index = first; index <= last; ++index) {
    std::uint32_t value = 0;
    DWORD major = 0, minor = 0;
    if (index == kSysBootDrive) {
      if (!BootDrive(&value)) return kErrorGeneralFailure;
    } else if (index == kSysVersionMajor || index == kSysVersionMinor) {
      if (!RunningVersion(&major, &minor)) return kErrorGeneralFailure;
      // The internal form counts in tenths: Windows 6.1 is "60.10".
      value = static_cast<std::uint32_t>((index == kSysVersionMajor ? major : minor) * 10);
    } else {
      return kErrorInvalidParameter;
    }
    std::memcpy(values + std::size_t{index - first} * sizeof value, &value, sizeof value);
  }
  return kNoError;
}

KorRc WindowsServices::KorAllocMem(void** block, std::uint32_t size, std::uint32_t) {
  if (size == 0) return kErrorInvalidParameter;
  *block = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (*block == nullptr) return kErrorNotEnoughMemory;
  blocks_.insert(*block);
  return kNoError;
}

KorRc WindowsServices::KorFreeMem(void* block) {
  if (blocks_.erase(block) == 0) return kErrorInvalidParameter;
  return VirtualFree(block, 0, MEM_RELEASE) ? kNoError : LastWindowsError();
}

void WindowsServices::KorExit(std::uint32_t, std::uint32_t code) {
  std::fflush(stdout);
  ExitProcess(code);
}

}  // namespace kelvarix
