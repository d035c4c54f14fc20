// Values and records that the program and the operating-system services
// exchange: return codes, open actions and modes, attribute bits, the status
// record and the search entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kelvarix {

// A service's return code: 0, or the code of the failure (the DOS family,
// below). A type of its own, so that a count or a handle passed for it, or
// it for them, does not compile.
enum class KorRc : std::uint32_t {};
// The code as a number, for a message or a result kept as one.
constexpr std::uint32_t CodeOf(KorRc rc) {
  return static_cast<std::uint32_t>(rc);
}
// A handle of an open file, and one of a search: two types, so that one
// passed for the other does not compile. Numbers that a layer hands out;
// 0 is none.
enum class FileHandle : std::uint32_t {};
enum class SearchHandle : std::uint32_t {};

// Return codes of the services (the DOS family).
inline constexpr KorRc kNoError{0};
inline constexpr KorRc kErrorFileNotFound{2};
inline constexpr KorRc kErrorPathNotFound{3};
inline constexpr KorRc kErrorTooManyOpenFiles{4};
inline constexpr KorRc kErrorAccessDenied{5};
inline constexpr KorRc kErrorInvalidHandle{6};
inline constexpr KorRc kErrorNotEnoughMemory{8};
inline constexpr KorRc kErrorNoMoreFiles{18};
inline constexpr KorRc kErrorWriteProtect{19};
inline constexpr KorRc kErrorNotSameDevice{17};
inline constexpr KorRc kErrorGeneralFailure{31};
inline constexpr KorRc kErrorSharingViolation{32};
inline constexpr KorRc kErrorNotSupported{50};
inline constexpr KorRc kErrorFileExists{80};
inline constexpr KorRc kErrorInvalidParameter{87};
inline constexpr KorRc kErrorOpenFailed{110};
inline constexpr KorRc kErrorBufferOverflow{111};
inline constexpr KorRc kErrorDiskFull{112};
inline constexpr KorRc kErrorInvalidLevel{124};
inline constexpr KorRc kErrorDirectoryNotEmpty{145};
inline constexpr KorRc kErrorNameTooLong{206};

// What KorOpen (and KorReopen) does where the file is there and where it
// is not.
enum class OpenAction : std::uint32_t {
  kOpenIfExists = 0x01,     // open it; fail where it is not there
  kReplaceIfExists = 0x02,  // empty it once the sharing allows the open (KorReopen)
  kCreateIfNew = 0x10,      // create it; fail where it is there
  kCreateOrReplace = 0x12,  // create it, or empty the one that is there
};

// What KorOpen reports that it did.
enum class ActionTaken : std::uint32_t { kNone = 0, kExisted = 1, kCreated = 2, kReplaced = 3 };

// What a handle may do with its file's data.
enum class Access : std::uint32_t {
  kReadOnly = 0x00,
  kWriteOnly = 0x01,
  // No data: the status calls and KorDeleteFile only, and no sharing
  // (KorReopen only).
  kStatusOnly = 0x03,
};

// What a handle lets other opens of its file do meanwhile.
enum class Sharing : std::uint32_t {
  kDenyReadWrite = 0x10,
  kDenyWrite = 0x20,
  kDenyRead = 0x30,
  kDenyNone = 0x40,
};

// How a handle is opened: its access, the sharing it grants, whether its
// reads reach the medium itself, past the copy of the file that the system
// keeps in memory (KorReopen of a reading handle only), and whether the
// file is opened for its data, to be read and handed on (a copy's source),
// rather than only held (a probe, a status handle): a layer may hold a file
// it would not read for its caller.
struct OpenMode {
  Access access = Access::kReadOnly;
  Sharing sharing = Sharing::kDenyNone;
  bool noCache = false;
  bool forItsData = false;

  static constexpr OpenMode Reading(Sharing sharing) { return {Access::kReadOnly, sharing}; }
  static constexpr OpenMode Writing(Sharing sharing) { return {Access::kWriteOnly, sharing}; }
  static constexpr OpenMode StatusOnly() { return {Access::kStatusOnly, Sharing::kDenyNone}; }
  constexpr OpenMode PastTheCache() const { return {access, sharing, true, forItsData}; }
  constexpr OpenMode ForItsData() const { return {access, sharing, noCache, true}; }
};

// An extended attribute that a copy could not give its destination, or
// take from it (KorCopyExtendedAttributes): its name, and the code of the
// host's refusal (50: the file system keeps none such; 5: the user may
// not change it).
struct AttributeLeftOut {
  std::string name;
  KorRc code = kNoError;
};

// The job that confines itself to what it acts on (KorConfine).
enum class JobKind : std::uint32_t { kCopy = 1, kErase = 2 };

// Attribute bits of a file or directory.
inline constexpr std::uint32_t kAttrReadOnly = 0x01;
inline constexpr std::uint32_t kAttrHidden = 0x02;
inline constexpr std::uint32_t kAttrSystem = 0x04;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;
// Which entries a search lists: those whose hidden, system and directory
// attributes the mask names.
struct FindAttributes {
  std::uint32_t bits = 0;
};
// The mask that lists every file and directory.
inline constexpr FindAttributes kFindEverything{kAttrReadOnly | kAttrHidden | kAttrSystem |
                                                kAttrDirectory | kAttrArchive};

// Which status record a call fills or writes: level 1, the standard one.
enum class InfoLevel : std::uint32_t { kStandard = 1 };
inline constexpr std::uint32_t kFileStatusLength = 24;

// What a block of KorAllocMem is: committed, to read and write.
enum class MemoryUse : std::uint32_t { kCommittedReadWrite = 0x13 };

// Where KorSetFilePtr counts from.
enum class SeekFrom : std::uint32_t { kBeginning = 0, kCurrent = 1, kEnd = 2 };

// Searches.
inline constexpr SearchHandle kNewSearchHandle{0xFFFFFFFF};
inline constexpr std::uint32_t kFindBufferLength = 286;

// KorQuerySysInfo indices.
inline constexpr std::uint32_t kSysBootDrive = 5;
inline constexpr std::uint32_t kSysVersionMajor = 11;
inline constexpr std::uint32_t kSysVersionMinor = 12;

// What KorExit ends: the whole process.
enum class ExitAction : std::uint32_t { kProcess = 1 };

// An instant to the nanosecond: seconds since 1970-01-01 00:00 UTC and the
// nanoseconds within that second.
struct ExactTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// What a platform keeps beside a status record that it fills, in fields that
// every platform can fill: the identity of the file and its exact times, and
// its permission bits and numeric owner where the host has them. It travels
// with the record, so that writing the record back (or onto another file)
// keeps what the packed dates and times cannot hold.
struct HostDetails {
  bool valid = false;
  std::uint64_t volume = 0;  // the volume (file system) that holds the file
  std::uint64_t file = 0;    // the file's number on that volume
  std::uint64_t bytes = 0;   // the file's size, not clamped
  ExactTime created;
  ExactTime accessed;
  ExactTime written;
  bool hasPermissions = false;
  std::uint32_t permissions = 0;  // the host's permission bits
  std::uint32_t owner = 0;        // numeric owner and group
  std::uint32_t group = 0;
  // The six packed date and time words as the platform filled them.
  std::uint16_t packed[6] = {};
  // The host's own record of the DOS attributes, as stored (none: length
  // 0), and the attribute word filled with it. A record whose word is still
  // that one gives a file this record byte for byte: putting a file's
  // attributes back restores what another program wrote, in its own form.
  bool recordRead = false;
  std::uint32_t recordAttributes = 0;
  std::uint8_t recordLength = 0;
  char record[128] = {};
};

// The level-1 file status: dates and times in FAT packing, sizes clamped to
// 32 bits, the attribute word. `host` is the platform's own addition; the
// length passed with the record stays that of the level-1 part.
struct FileStatus {
  std::uint16_t creationDate = 0;
  std::uint16_t creationTime = 0;
  std::uint16_t lastAccessDate = 0;
  std::uint16_t lastAccessTime = 0;
  std::uint16_t lastWriteDate = 0;
  std::uint16_t lastWriteTime = 0;
  std::uint32_t size = 0;
  std::uint32_t allocatedSize = 0;
  std::uint32_t attributes = 0;
  HostDetails host;
};

// True when both records were filled for the same file.
inline bool SameFile(const FileStatus& a, const FileStatus& b) {
  return a.host.valid && b.host.valid && a.host.volume == b.host.volume &&
         a.host.file == b.host.file;
}

// One search result; the program reads `attributes` and `name`.
struct FindEntry {
  std::uint32_t nextEntryOffset = 0;
  std::uint16_t creationDate = 0;
  std::uint16_t creationTime = 0;
  std::uint16_t lastAccessDate = 0;
  std::uint16_t lastAccessTime = 0;
  std::uint16_t lastWriteDate = 0;
  std::uint16_t lastWriteTime = 0;
  std::uint32_t size = 0;
  std::uint32_t allocatedSize = 0;
  std::uint32_t attributes = 0;
  std::uint8_t nameLength = 0;
  char name[256] = {};
};
// The most bytes a listed name may have: an entry's name holds them and
// its terminator.
inline constexpr std::size_t kEntryNameMax = sizeof(FindEntry::name) - 1;
// The smallest buffer a search fills: an entry whose name has its 255
// bytes and the terminator. A smaller one is refused with 111.
inline constexpr std::size_t kFindEntryRoom = offsetof(FindEntry, name) + kEntryNameMax + 1;

// Puts the listed `name` into `entry`: the first thing a layer does with a
// listed name. A file system may list a longer name than an entry holds
// (FUSE and network ones up to 1,024 bytes; NTFS 255 UTF-16 units, up to
// 765 bytes of UTF-8): that gives 206 with `entry` untouched, and the
// search answers 206 for it before it describes the entry or lets its mask
// pass over it. A walk then stops there as at any failed search; it never
// acts on a name cut short.
inline KorRc SetEntryName(std::string_view name, FindEntry* entry) {
  if (name.size() > kEntryNameMax) return kErrorNameTooLong;
  std::memcpy(entry->name, name.data(), name.size());
  entry->name[name.size()] = '\0';
  entry->nameLength = static_cast<std::uint8_t>(name.size());
  return kNoError;
}

}  // namespace kelvarix
