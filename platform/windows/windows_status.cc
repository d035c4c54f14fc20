// The layer's status records: the system's own attributes and times, packed
// in local time; the exact times and the file's identity kept beside.
#include <algorithm>
#include <iterator>

#include "platform/status_dates.h"
#include "platform/windows/file_times.h"
#include "platform/windows/status_access.h"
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

// Opens what `path` names itself, a directory too: a link or junction at
// the final name is opened as the link, never followed.
HANDLE OpenPath(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

LARGE_INTEGER TicksOf(const FILETIME& time) {
  LARGE_INTEGER ticks;
  ticks.LowPart = time.dwLowDateTime;
  ticks.HighPart = static_cast<LONG>(time.dwHighDateTime);
  return ticks;
}

// The attribute word that sets exactly `attributes`: 0 would leave them.
DWORD AttributeWord(DWORD attributes) {
  return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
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

// What the record changes in a file whose times and attributes are `now`;
// a zero time or attribute word leaves that one as it is. Hidden and system
// go in before read-only: given all at once, Wine makes the file read-only
// first and then cannot store them. `*readOnlyLast` asks for that last step.
FILE_BASIC_INFO ChangeFor(const FILE_BASIC_INFO& now, const FileStatus& status,
                          bool* readOnlyLast) {
  FILE_BASIC_INFO change{};
  const WantedTimes t = TimesToApply(status);
  const auto take = [](bool set, const FILETIME& wanted, const LARGE_INTEGER& current,
                       LARGE_INTEGER* field) {
    if (set && TicksOf(wanted).QuadPart != current.QuadPart) *field = TicksOf(wanted);
  };
  take(t.setCreated, t.created, now.CreationTime, &change.CreationTime);
  take(t.setAccessed, t.accessed, now.LastAccessTime, &change.LastAccessTime);
  take(t.setWritten, t.written, now.LastWriteTime, &change.LastWriteTime);
  const DWORD current = now.FileAttributes & kSettableAttributes;
  const DWORD wanted = status.attributes & kSettableAttributes;
  *readOnlyLast =
      (wanted & kAttrReadOnly) != 0 && ((wanted ^ current) & ~DWORD{kAttrReadOnly}) != 0;
  if (wanted != current) {
    change.FileAttributes = AttributeWord(*readOnlyLast ? wanted & ~DWORD{kAttrReadOnly} : wanted);
  }
  return change;
}

bool ChangesAnything(const FILE_BASIC_INFO& change) {
  return change.FileAttributes != 0 || change.CreationTime.QuadPart != 0 ||
         change.LastAccessTime.QuadPart != 0 || change.LastWriteTime.QuadPart != 0;
}

}  // namespace

KorRc WindowsServices::FillStatus(HANDLE file, FileStatus* status) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return LastWindowsError();
  FILE_STANDARD_INFO standard{};
  const bool haveStandard =
      GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) != 0;
  *status = FileStatus{};
  SetPackedTimes(PackLocal(info.ftCreationTime), PackLocal(info.ftLastAccessTime),
                 PackLocal(info.ftLastWriteTime), status);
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
  h.bytes = size;
  h.created = ExactOf(info.ftCreationTime);
  h.accessed = ExactOf(info.ftLastAccessTime);
  h.written = ExactOf(info.ftLastWriteTime);
  KeepPackedTimes(status);
  return kNoError;
}

KorRc WindowsServices::StatusOfOpen(OpenFile& file, FileStatus* status) {
  return FillStatus(file.handle, status);
}

KorRc WindowsServices::StatusOfPath(const KorPath& path, FileStatus* status) {
  std::wstring target;
  const KorRc resolved = Resolve(path, LastName::kNotFollowed, kErrorFileNotFound, &target);
  if (resolved != kNoError) return resolved;
  const HANDLE file = OpenPath(target, FILE_READ_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) return LastWindowsError();
  const KorRc rc = FillStatus(file, status);
  CloseHandle(file);
  return rc;
}

// Gives the file the record's times and attributes, writing only what
// changes.
KorRc WindowsServices::ApplyStatus(HANDLE file, const FileStatus& status) {
  FILE_BASIC_INFO now{};
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &now, sizeof now)) {
    return LastWindowsError();
  }
  bool readOnlyLast = false;
  FILE_BASIC_INFO change = ChangeFor(now, status, &readOnlyLast);
  if (ChangesAnything(change) &&
      !SetFileInformationByHandle(file, FileBasicInfo, &change, sizeof change)) {
    return LastWindowsError();
  }
  if (!readOnlyLast) return kNoError;
  FILE_BASIC_INFO last{};
  last.FileAttributes = status.attributes & kSettableAttributes;
  return SetFileInformationByHandle(file, FileBasicInfo, &last, sizeof last) ? kNoError
                                                                             : LastWindowsError();
}

// Acts on the handle's own file, whatever its names are now. The handle
// needs the right to write attributes: a status handle, a write handle, or
// a read handle that was granted it to keep the access time.
KorRc WindowsServices::StampOpen(OpenFile& file, const FileStatus& status) {
  return ApplyStatus(file.handle, status);
}

KorRc WindowsServices::StampPath(const KorPath& path, const FileStatus& status) {
  std::wstring target;
  const KorRc resolved = Resolve(path, LastName::kNotFollowed, kErrorFileNotFound, &target);
  if (resolved != kNoError) return resolved;
  const HANDLE file = OpenForStatus(0, [&](DWORD access) { return OpenPath(target, access); });
  if (file == INVALID_HANDLE_VALUE) return LastWindowsError();
  KorRc rc = ApplyStatus(file, status);
  if (!CloseHandle(file) && rc == kNoError) rc = LastWindowsError();
  return rc;
}

}  // namespace kelvarix
