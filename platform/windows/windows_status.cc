// The layer's status records: the system's own attributes and times, packed
// in local time; the exact times and the file's identity kept beside.
#include <algorithm>
#include <iterator>

#include "platform/windows/file_times.h"
#include "platform/windows/windows_errors.h"
#include "platform/windows/windows_services.h"

namespace kelvarix {

namespace {

// The attributes a status record carries and sets.
constexpr DWORD kSettableAttributes = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
constexpr DWORD kRecordAttributes = kSettableAttributes | kAttrDirectory;

std::uint32_t Clamp32(std::uint64_t value) {
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

// Opens `path` itself (a link is not followed) for its attributes only:
// such an open meets no sharing mode of other programs.
HANDLE OpenForAttributes(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Whether the record's dates and times are still those the layer filled in.
bool DatesUnchanged(const FileStatus& s) {
  const std::uint16_t now[6] = {s.creationDate,   s.creationTime,  s.lastAccessDate,
                                s.lastAccessTime, s.lastWriteDate, s.lastWriteTime};
  return s.host.valid && std::equal(std::begin(now), std::end(now), std::begin(s.host.packed));
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// The times a record gives a file: the exact ones while its dates are those
// that were queried, else the packed ones (a zero word pair leaves a time).
struct WantedTimes {
  FILETIME created{}, accessed{}, written{};
  bool setCreated = false, setAccessed = false, setWritten = false;
};

WantedTimes TimesToApply(const FileStatus& s) {
  WantedTimes t;
  if (DatesUnchanged(s)) {
    t.created = FileTimeOf(s.host.created);
    t.accessed = FileTimeOf(s.host.accessed);
    t.written = FileTimeOf(s.host.written);
    t.setCreated = t.setAccessed = t.setWritten = true;
    return t;
  }
  auto unpack = [](std::uint16_t date, std::uint16_t time, FILETIME* result) {
    return (date != 0 || time != 0) && UnpackLocal(date, time, result);
  };
  t.setCreated = unpack(s.creationDate, s.creationTime, &t.created);
  t.setAccessed = unpack(s.lastAccessDate, s.lastAccessTime, &t.accessed);
  t.setWritten = unpack(s.lastWriteDate, s.lastWriteTime, &t.written);
  return t;
}

}  // namespace

KorRc WindowsServices::FillStatus(HANDLE file, FileStatus* status) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return LastWindowsError();
  FILE_STANDARD_INFO standard{};
  const bool haveStandard =
      GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) != 0;
  *status = FileStatus{};
  SetPackedTimes(info.ftCreationTime, info.ftLastAccessTime, info.ftLastWriteTime, status);
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  status->size = Clamp32(size);
  status->allocatedSize =
      haveStandard ? Clamp32(static_cast<std::uint64_t>(standard.AllocationSize.QuadPart))
                   : status->size;
  status->attributes = info.dwFileAttributes & kRecordAttributes;

  HostDetails& h = status->host;
  h.valid = true;
  h.volume = info.dwVolumeSerialNumber;
  h.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  h.created = ExactOf(info.ftCreationTime);
  h.accessed = ExactOf(info.ftLastAccessTime);
  h.written = ExactOf(info.ftLastWriteTime);
  const std::uint16_t packed[6] = {status->creationDate,   status->creationTime,
                                   status->lastAccessDate, status->lastAccessTime,
                                   status->lastWriteDate,  status->lastWriteTime};
  std::copy(std::begin(packed), std::end(packed), std::begin(h.packed));
  return kNoError;
}

KorRc WindowsServices::KorQueryFileInfo(FileHandle handle, std::uint32_t level, FileStatus* status,
                                        std::uint32_t length) {
  if (level != kInfoLevelStandard) return kErrorInvalidLevel;
  if (length < kFileStatusLength) return kErrorBufferOverflow;
  const auto it = files_.find(handle);
  if (it == files_.end()) return kErrorInvalidHandle;
  return FillStatus(it->second, status);
}

KorRc WindowsServices::KorQueryPathInfo(const std::string& path, std::uint32_t level,
                                        FileStatus* status, std::uint32_t length) {
  if (level != kInfoLevelStandard) return kErrorInvalidLevel;
  if (length < kFileStatusLength) return kErrorBufferOverflow;
  std::wstring target;
  if (!Resolve(path, &target)) return kErrorFileNotFound;
  const HANDLE file = OpenForAttributes(target, FILE_READ_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) return LastWindowsError();
  const KorRc rc = FillStatus(file, status);
  CloseHandle(file);
  return rc;
}

// Gives the file the record's times, then its attributes. Only what changes
// is written. A read-only file takes no new times (Wine refuses to open it
// for that), so it loses read-only first and gets it back last; hidden and
// system are set before read-only, which Wine would otherwise drop.
KorRc WindowsServices::KorSetPathInfo(const std::string& path, std::uint32_t level,
                                      const FileStatus* status, std::uint32_t length,
                                      std::uint32_t) {
  if (level != kInfoLevelStandard) return kErrorInvalidLevel;
  if (length < kFileStatusLength) return kErrorBufferOverflow;
  std::wstring target;
  if (!Resolve(path, &target)) return kErrorFileNotFound;
  HANDLE file = OpenForAttributes(target, FILE_READ_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) return LastWindowsError();
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL known = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!known) return LastWindowsError();

  DWORD current = info.dwFileAttributes & kSettableAttributes;
  const DWORD wanted = status->attributes & kSettableAttributes;
  WantedTimes t = TimesToApply(*status);
  t.setCreated = t.setCreated && !SameTime(t.created, info.ftCreationTime);
  t.setAccessed = t.setAccessed && !SameTime(t.accessed, info.ftLastAccessTime);
  t.setWritten = t.setWritten && !SameTime(t.written, info.ftLastWriteTime);
  if (t.setCreated || t.setAccessed || t.setWritten) {
    if ((current & kAttrReadOnly) != 0) {
      current &= ~DWORD{kAttrReadOnly};
      if (!SetFileAttributesW(target.c_str(), current != 0 ? current : FILE_ATTRIBUTE_NORMAL)) {
        return LastWindowsError();
      }
    }
    file = OpenForAttributes(target, FILE_WRITE_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) return LastWindowsError();
    const BOOL set =
        SetFileTime(file, t.setCreated ? &t.created : nullptr,
                    t.setAccessed ? &t.accessed : nullptr, t.setWritten ? &t.written : nullptr);
    const KorRc rc = set ? kNoError : LastWindowsError();
    CloseHandle(file);
    if (rc != kNoError) return rc;
  }
  if ((wanted & ~DWORD{kAttrReadOnly}) != (current & ~DWORD{kAttrReadOnly}) ||
      ((current & kAttrReadOnly) != 0 && (wanted & kAttrReadOnly) == 0)) {
    const DWORD first = wanted & ~DWORD{kAttrReadOnly};
    if (!SetFileAttributesW(target.c_str(), first != 0 ? first : FILE_ATTRIBUTE_NORMAL)) {
      return LastWindowsError();
    }
    current = first;
  }
  if (wanted != current && !SetFileAttributesW(target.c_str(), wanted)) return LastWindowsError();
  return kNoError;
}

}  // namespace kelvarix
