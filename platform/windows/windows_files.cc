// The layer's files: the system's own opens and sharing modes, reading,
// writing.
#include "platform/windows/windows_errors.h"
#include "platform/windows/windows_services.h"

namespace kelvarix {

namespace {

DWORD AccessOf(std::uint32_t mode) {
  switch (mode & kAccessMask) {
    case kAccessReadOnly: return GENERIC_READ;
    case kAccessWriteOnly: return GENERIC_WRITE;
    default: return GENERIC_READ | GENERIC_WRITE;
  }
}

// Deny-none shares deletion too, so that a copy never blocks another
// program's rename-and-replace of its source.
DWORD SharingOf(std::uint32_t mode) {
  switch (mode & kSharingMask) {
    case kDenyReadWrite: return 0;
    case kDenyWrite: return FILE_SHARE_READ;
    case kDenyRead: return FILE_SHARE_WRITE;
    default: return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  }
}

// Whether the directory that would hold `path` exists: a missing file there
// is 110 for an open that must not create it, a missing directory 3.
bool ParentExists(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return true;
  const std::wstring parent = path.substr(0, cut + 1);
  const DWORD attributes = GetFileAttributesW(parent.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

KorRc WindowsServices::KorOpen(const std::string& path, FileHandle* handle,
                               std::uint32_t* actionTaken, std::uint32_t, std::uint32_t,
                               std::uint32_t action, std::uint32_t mode, const void*) {
  DWORD disposition = 0;
  if (action == kOpenIfExists) {
    disposition = OPEN_EXISTING;
  } else if (action == kCreateOrReplace && (mode & kAccessMask) == kAccessWriteOnly) {
    disposition = CREATE_ALWAYS;
  } else {
    return kErrorInvalidParameter;
  }
  std::wstring target;
  if (!Resolve(path, &target))
    return action == kOpenIfExists ? kErrorOpenFailed : kErrorFileNotFound;
  const HANDLE file = CreateFileW(target.c_str(), AccessOf(mode), SharingOf(mode), nullptr,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND && action == kOpenIfExists) {
      return ParentExists(target) ? kErrorOpenFailed : kErrorPathNotFound;
    }
    return LastWindowsError();
  }
  // CREATE_ALWAYS tells whether the file was there before.
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  // Only files on a disk: a device (NUL, CON, a port) or a pipe is refused.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return kErrorAccessDenied;
  }
  *actionTaken = action == kOpenIfExists ? kActionExisted
                 : existed               ? kActionReplaced
                                         : kActionCreated;
  *handle = nextFile_++;
  files_[*handle] = file;
  return kNoError;
}

KorRc WindowsServices::KorRead(FileHandle handle, void* buffer, std::uint32_t length,
                               std::uint32_t* bytesRead) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return kErrorInvalidHandle;
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::uint32_t total = 0;
  while (total < length) {
    DWORD got = 0;
    if (!ReadFile(it->second, bytes + total, length - total, &got, nullptr)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return LastWindowsError();
    }
    if (got == 0) break;
    total += got;
  }
  *bytesRead = total;
  return kNoError;
}

KorRc WindowsServices::KorWrite(FileHandle handle, const void* buffer, std::uint32_t length,
                                std::uint32_t* bytesWritten) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return kErrorInvalidHandle;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::uint32_t total = 0;
  while (total < length) {
    DWORD put = 0;
    if (!WriteFile(it->second, bytes + total, length - total, &put, nullptr)) {
      const DWORD error = GetLastError();
      // A full disk is not an error of the write: the caller sees how much
      // was stored.
      if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) break;
      return static_cast<KorRc>(error);
    }
    if (put == 0) break;
    total += put;
  }
  *bytesWritten = total;
  return kNoError;
}

KorRc WindowsServices::KorClose(FileHandle handle) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return kErrorInvalidHandle;
  const HANDLE file = it->second;
  files_.erase(it);
  return CloseHandle(file) ? kNoError : LastWindowsError();
}

KorRc WindowsServices::KorSetFilePtr(FileHandle handle, std::int32_t distance, std::uint32_t method,
                                     std::uint32_t* newPosition) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return kErrorInvalidHandle;
  if (method > kFromEnd) return kErrorInvalidParameter;
  const DWORD from = method == kFromBeginning ? FILE_BEGIN
                     : method == kFromCurrent ? FILE_CURRENT
                                              : FILE_END;
  LARGE_INTEGER move, position;
  move.QuadPart = distance;
  if (!SetFilePointerEx(it->second, move, &position, from)) return LastWindowsError();
  *newPosition = position.QuadPart > 0xFFFFFFFFll ? 0xFFFFFFFFu
                                                  : static_cast<std::uint32_t>(position.QuadPart);
  return kNoError;
}

}  // namespace kelvarix
