// The layer's files: the system's own opens and sharing modes, reopening,
// reading, writing.
#include "platform/windows/status_access.h"
#include "platform/windows/windows_errors.h"
#include "platform/windows/windows_services.h"

namespace kelvarix {

namespace {

DWORD AccessOf(OpenMode mode) {
  switch (mode.access) {
    case Access::kReadOnly: return GENERIC_READ;
    case Access::kWriteOnly: return GENERIC_WRITE;
    case Access::kStatusOnly: break;
  }
  return GENERIC_READ | GENERIC_WRITE;
}

// Deny-none shares deletion too, so that a copy never blocks another
// program's rename-and-replace of its source.
DWORD SharingOf(OpenMode mode) {
  switch (mode.sharing) {
    case Sharing::kDenyReadWrite: return 0;
    case Sharing::kDenyWrite: return FILE_SHARE_READ;
    case Sharing::kDenyRead: return FILE_SHARE_WRITE;
    case Sharing::kDenyNone: break;
  }
  return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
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

// Whether two handles have one file open.
bool SameFileOpen(HANDLE a, HANDLE b, KorRc* rc) {
  BY_HANDLE_FILE_INFORMATION first, second;
  if (!GetFileInformationByHandle(a, &first) || !GetFileInformationByHandle(b, &second)) {
    *rc = LastWindowsError();
    return false;
  }
  *rc = kNoError;
  return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// Why a reopen was refused: a file whose deletion is pending (its name gone,
// or going with the last handle) is a file that is gone.
KorRc RefusalOfReopen(HANDLE original) {
  const KorRc rc = LastWindowsError();
  FILE_STANDARD_INFO standard{};
  if (GetFileInformationByHandleEx(original, FileStandardInfo, &standard, sizeof standard) &&
      standard.DeletePending) {
    return kErrorFileNotFound;
  }
  return rc;
}

// Opens for reading through `open(access)` so that reads leave the file's
// last-access time as it was, as a copy must leave its source: the handle
// asks for the right to write attributes too, and is told before its first
// read to keep the access time. Where that right is withheld (a read-only
// file under Wine, the file's security, write-protected media), the file is
// opened for reading alone and read as any reader would; the answer is then
// that open's, so the extra right never refuses an open by itself.
template <typename Open>
HANDLE OpenToRead(DWORD access, const Open& open) {
  const HANDLE file = open(access | FILE_WRITE_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) return open(access);
  // All ones: "leave this time as it is" for the handle's later reads.
  // Where the system cannot (a file system without access times), the reads
  // move the time as any reader's do: no reason to refuse the open.
  constexpr FILETIME kKeep{0xFFFFFFFF, 0xFFFFFFFF};
  static_cast<void>(SetFileTime(file, nullptr, &kKeep, nullptr));
  return file;
}

// The attributes of the open file, or INVALID_FILE_ATTRIBUTES.
DWORD AttributesOfOpen(HANDLE file) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return INVALID_FILE_ATTRIBUTES;
  }
  return basic.FileAttributes;
}

// Flushes the directory that holds the open file, found by the file's own
// name as the system gives it.
KorRc FlushDirectoryOf(HANDLE file) {
  std::wstring name(MAX_PATH, L'\0');
  DWORD length = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    length = GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return LastWindowsError();
    if (length < name.size()) break;
    name.resize(length + 1);
  }
  name.resize(length);
  const std::size_t cut = name.find_last_of(L'\\');
  if (cut == std::wstring::npos) return kErrorPathNotFound;
  // A drive's root keeps its separator: "\\?\C:" alone is the volume.
  std::wstring parent = name.substr(0, cut);
  if (parent.back() == L':') parent += L'\\';
  const HANDLE directory = CreateFileW(parent.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return LastWindowsError();
  const KorRc rc = FlushFileBuffers(directory) ? kNoError : LastWindowsError();
  CloseHandle(directory);
  return rc;
}

}  // namespace

FileHandle WindowsServices::Register(HANDLE file, DWORD access) {
  return files_.Add(OpenFile{file, access});
}

// Opens the file of `file` once more with the system's own sharing check.
// Windows reopens the very file that the handle has open, whatever its names
// are now; Wine looks up the name the handle was opened under, which may
// name another file by now. So the result is checked to be the same file,
// else 2: a name is never followed to another file.
HANDLE WindowsServices::Reopen(HANDLE file, DWORD access, DWORD sharing, KorRc* rc, DWORD flags) {
  // A link opened as itself stays the link.
  const HANDLE again = ReOpenFile(file, access, sharing, FILE_FLAG_OPEN_REPARSE_POINT | flags);
  if (again != INVALID_HANDLE_VALUE && SameFileOpen(file, again, rc)) return again;
  if (again == INVALID_HANDLE_VALUE) {
    *rc = RefusalOfReopen(file);
  } else {
    CloseHandle(again);
    if (*rc == kNoError) *rc = kErrorFileNotFound;
  }
  SetLastError(CodeOf(*rc));  // the code, also for a caller that reads it there
  return INVALID_HANDLE_VALUE;
}

// The code of an open of `target` that the system refused with `error`.
KorRc WindowsServices::RefusalOfOpen(DWORD error, const std::wstring& target,
                                     OpenAction action) const {
  if (error == ERROR_FILE_NOT_FOUND && action == OpenAction::kOpenIfExists) {
    return ParentExists(target) ? kErrorOpenFailed : kErrorPathNotFound;
  }
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return kErrorFileExists;
  if (error == ERROR_SUCCESS) return kErrorGeneralFailure;
  if (error != ERROR_ACCESS_DENIED) return static_cast<KorRc>(error);
  // The system refuses to open a directory as a file: say that it is one.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    refusal_ = Refusal{RefusalKind::kDirectory, kErrorAccessDenied, {}};
  }
  return kErrorAccessDenied;
}

KorRc WindowsServices::OpenNamedFile(const KorPath& path, OpenAction action, OpenMode mode,
                                     FileHandle* handle, ActionTaken* actionTaken) {
  DWORD disposition = OPEN_EXISTING;
  DWORD access = AccessOf(mode);
  if (action == OpenAction::kCreateOrReplace) {
    disposition = CREATE_ALWAYS;
  } else if (action == OpenAction::kCreateIfNew) {
    // A file that the job creates may be deleted through the handle that
    // created it, while that handle, deny-all, is the only one.
    disposition = CREATE_NEW;
    access |= DELETE;
  }
  // A new file is never opened through a link at its name: the system
  // refuses CREATE_NEW there.
  const LastName last = disposition == CREATE_NEW ? LastName::kNotFollowed : LastName::kFollowed;
  std::wstring target;
  const KorRc resolved =
      Resolve(path, last,
              action == OpenAction::kOpenIfExists ? kErrorOpenFailed : kErrorFileNotFound, &target);
  if (resolved != kNoError) return resolved;
  const auto open = [&](DWORD asked) {
    access = asked;
    return CreateFileW(target.c_str(), asked, SharingOf(mode), nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  const bool reading = mode.access == Access::kReadOnly;
  const HANDLE file = reading ? OpenToRead(access, open) : open(access);
  if (file == INVALID_HANDLE_VALUE) return RefusalOfOpen(GetLastError(), target, action);
  // CREATE_ALWAYS tells whether the file was there before.
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  // Only files on a disk: a device (NUL, CON, a port) or a pipe is refused.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    refusal_ = Refusal{RefusalKind::kNotADiskFile, kErrorAccessDenied, {}};
    return kErrorAccessDenied;
  }
  *actionTaken = action == OpenAction::kOpenIfExists ? ActionTaken::kExisted
                 : existed                           ? ActionTaken::kReplaced
                                                     : ActionTaken::kCreated;
  *handle = Register(file, access);
  return kNoError;
}

// A status handle reads and writes no data; the system refuses its reads
// and writes with 5.
KorRc WindowsServices::ReopenFile(OpenFile& origin, OpenAction action, OpenMode mode,
                                  FileHandle* newHandle) {
  const bool statusOnly = mode.access == Access::kStatusOnly;
  const bool replace = action == OpenAction::kReplaceIfExists;
  const HANDLE original = origin.handle;
  const bool noCache = mode.noCache;
  KorRc rc = kNoError;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD access = AccessOf(mode);
  if (statusOnly) {
    file = OpenForStatus(0, [&](DWORD asked) {
      access = asked;
      return Reopen(original, asked, kShareAll, &rc);
    });
  } else {
    const auto reopen = [&](DWORD asked) {
      access = asked;
      return Reopen(original, asked, SharingOf(mode), &rc, noCache ? FILE_FLAG_NO_BUFFERING : 0);
    };
    const bool reading = mode.access == Access::kReadOnly;
    file = reading ? OpenToRead(access, reopen) : reopen(access);
  }
  if (file == INVALID_HANDLE_VALUE) return rc;
  // Emptied only now that the sharing allowed the open.
  FILE_END_OF_FILE_INFO empty{};
  if (replace && !SetFileInformationByHandle(file, FileEndOfFileInfo, &empty, sizeof empty)) {
    rc = LastWindowsError();
    CloseHandle(file);
    return rc;
  }
  *newHandle = Register(file, access);
  files_.find(*newHandle)->second.noCache = noCache;
  return kNoError;
}

KorRc WindowsServices::ReadFrom(OpenFile& file, void* buffer, std::uint32_t length,
                                std::uint32_t* bytesRead) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::uint32_t total = 0;
  while (total < length) {
    DWORD got = 0;
    if (!ReadFile(file.handle, bytes + total, length - total, &got, nullptr)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return LastWindowsError();
    }
    if (got == 0) break;
    total += got;
    // Past the cache a read begins on a sector: a short one is the end.
    if (file.noCache) break;
  }
  *bytesRead = total;
  return kNoError;
}

KorRc WindowsServices::WriteTo(OpenFile& file, const void* buffer, std::uint32_t length,
                               std::uint32_t* bytesWritten) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::uint32_t total = 0;
  while (total < length) {
    DWORD put = 0;
    if (!WriteFile(file.handle, bytes + total, length - total, &put, nullptr)) {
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

// Windows copies between two open handles of the caller's only through
// reads and writes: the copy goes that way from the start.
KorRc WindowsServices::MoveRange(OpenFile&, OpenFile&, std::uint32_t, std::uint64_t*) {
  return kErrorNotSupported;
}

// The layer answers as a host that knows no holes: the copy reads them as
// the zeros they hold, and writes them so.
KorRc WindowsServices::SkipHoles(OpenFile&, OpenFile&, std::uint64_t*) {
  return kNoError;
}

// FlushFileBuffers wants a handle that may write: one is opened again from
// the held one, sharing everything. A copy that its stamp made read-only
// gives none; its data reached the medium with the flush before the stamp,
// and its new times and attributes are written to the medium with its
// directory's flush (NTFS keeps them in the volume's log, which that flush
// writes; FAT keeps them in the directory itself).
KorRc WindowsServices::FlushToMedium(OpenFile& file) {
  KorRc rc = kNoError;
  const HANDLE writer = Reopen(file.handle, GENERIC_WRITE, kShareAll, &rc);
  if (writer != INVALID_HANDLE_VALUE) {
    if (!FlushFileBuffers(writer)) rc = LastWindowsError();
    CloseHandle(writer);
    return rc;
  }
  const DWORD attributes = AttributesOfOpen(file.handle);
  if (rc != kErrorAccessDenied || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return rc;
  }
  return FlushDirectoryOf(file.handle);
}

// A copy on Windows carries its data, times and attributes; its named
// streams, extended attributes and security descriptor stay behind
// (docs/windows-layer.md says why): there is nothing else to give.
KorRc WindowsServices::CarryExtendedAttributes(OpenFile&, OpenFile&,
                                               std::vector<AttributeLeftOut>*) {
  return kNoError;
}

KorRc WindowsServices::CloseFile(OpenFile& file) {
  return CloseHandle(file.handle) ? kNoError : LastWindowsError();
}

KorRc WindowsServices::Seek(OpenFile& file, std::int32_t distance, SeekFrom method,
                            std::uint32_t* newPosition) {
  const DWORD from = method == SeekFrom::kBeginning ? FILE_BEGIN
                     : method == SeekFrom::kCurrent ? FILE_CURRENT
                                                    : FILE_END;
  LARGE_INTEGER move, position;
  move.QuadPart = distance;
  if (!SetFilePointerEx(file.handle, move, &position, from)) return LastWindowsError();
  *newPosition = position.QuadPart > 0xFFFFFFFFll ? 0xFFFFFFFFu
                                                  : static_cast<std::uint32_t>(position.QuadPart);
  return kNoError;
}

}  // namespace kelvarix
