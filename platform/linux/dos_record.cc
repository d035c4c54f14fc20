#include "platform/linux/dos_record.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "platform/linux/host_errors.h"
#include "platform/linux/host_paths.h"

namespace kelvarix {

// ---- The record's form ----

namespace {

// The flags of Samba's records (versions 3 to 5) that say which fields hold
// a value.
constexpr std::uint32_t kAttributesValid = 0x01;
constexpr std::uint32_t kCreationValid = 0x10;

// 100-ns units between 1601-01-01 and 1970-01-01, and in a second.
constexpr std::uint64_t kNtTicksPerSecond = 10'000'000;
constexpr std::int64_t kNtEpochSeconds = 11'644'473'600;

// The text part, as Samba reads it: hex digits with or without "0x", any
// number of leading zeros, a value that fits 32 bits.
std::optional<std::uint32_t> ParseHex(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t word = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    word = (word << 4) | static_cast<std::uint64_t>(digit);
    if (word > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(word);
}

std::uint64_t LittleEndian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < width; ++i) {
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return word;
}

void PutLittleEndian(std::uint64_t word, std::size_t width, std::string* bytes) {
  for (std::size_t i = 0; i < width; ++i) {
    bytes->push_back(static_cast<char>((word >> (8 * i)) & 0xFF));
  }
}

std::optional<ExactTime> FromNtTime(std::uint64_t ticks) {
  if (ticks == 0) return std::nullopt;  // Samba's "no time"
  return ExactTime{static_cast<std::int64_t>(ticks / kNtTicksPerSecond) - kNtEpochSeconds,
                   static_cast<std::uint32_t>(ticks % kNtTicksPerSecond) * 100};
}

std::uint64_t ToNtTime(const ExactTime& t) {
  if (t.seconds < -kNtEpochSeconds) return 0;
  return static_cast<std::uint64_t>(t.seconds + kNtEpochSeconds) * kNtTicksPerSecond +
         t.nanoseconds / 100;
}

// Where each version of Samba's record keeps its fields, counted from the
// record's start: the flags (none in versions 1 and 2), the attribute word,
// the creation time (none in version 2), and the record's length.
struct RecordLayout {
  bool hasFlags;
  std::size_t attributesAt;
  std::optional<std::size_t> creationAt;
  std::size_t length;
};

std::optional<RecordLayout> LayoutOf(std::uint16_t version) {
  switch (version) {
    case 1: return RecordLayout{false, 0, 24, 40};
    case 2: return RecordLayout{false, 0, std::nullopt, 4};
    case 3: return RecordLayout{true, 4, 28, 44};
    case 4: return RecordLayout{true, 4, 16, 24};
    case 5: return RecordLayout{true, 4, 8, 16};
    default: return std::nullopt;
  }
}

// Samba's record after the text and its NUL: at the next even offset a
// 16-bit version and the same value again (the level of the union that
// follows), then, at the next multiple of 4, the version's fields.
std::optional<DosAttrib> ParseRecord(std::string_view value, std::size_t versionAt) {
  const auto version = static_cast<std::uint16_t>(LittleEndian(value, versionAt, 2));
  if (LittleEndian(value, versionAt + 2, 2) != version) return std::nullopt;
  const std::size_t recordAt = (versionAt + 4 + 3) & ~std::size_t{3};
  const auto layout = LayoutOf(version);
  if (!layout || value.size() < recordAt + layout->length) return std::nullopt;
  const std::uint32_t flags = layout->hasFlags
                                  ? static_cast<std::uint32_t>(LittleEndian(value, recordAt, 4))
                                  : kAttributesValid | kCreationValid;
  DosAttrib said;
  said.attributes =
      static_cast<std::uint32_t>(LittleEndian(value, recordAt + layout->attributesAt, 4));
  if (layout->creationAt && (flags & kCreationValid) != 0) {
    said.created = FromNtTime(LittleEndian(value, recordAt + *layout->creationAt, 8));
  }
  return said;
}

}  // namespace

std::optional<DosAttrib> ParseDosAttrib(std::string_view value) {
  const std::size_t textEnd = value.find('\0');
  const std::string_view text = value.substr(0, textEnd);
  if (textEnd != std::string_view::npos) {
    const std::size_t versionAt = (textEnd + 2) & ~std::size_t{1};
    if (value.size() >= versionAt + 4) {
      if (auto said = ParseRecord(value, versionAt)) return said;
    }
  }
  // The text alone, or the text of a record this program cannot read (a
  // later version): what Wine reads too.
  if (auto word = ParseHex(text)) return DosAttrib{*word, std::nullopt};
  return std::nullopt;
}

std::string FormatDosAttrib(std::uint32_t attributes, const ExactTime& created) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  std::uint32_t rest = attributes;
  do {
    hex.insert(hex.begin(), kDigits[rest & 0xF]);
    rest >>= 4;
  } while (rest != 0);
  std::string value = "0x" + hex;
  value.push_back('\0');
  if (value.size() % 2 != 0) value.push_back('\0');
  PutLittleEndian(5, 2, &value);
  PutLittleEndian(5, 2, &value);
  while (value.size() % 4 != 0) value.push_back('\0');
  PutLittleEndian(kAttributesValid | kCreationValid, 4, &value);
  PutLittleEndian(attributes, 4, &value);
  PutLittleEndian(ToNtTime(created), 8, &value);
  return value;
}

// ---- Reading and writing the record ----

namespace {

#if defined(SYS_getxattrat)
constexpr long kGetxattrat = SYS_getxattrat;
#elif !defined(__alpha__)
// Headers older than Linux 6.13 do not name it. Since Linux 5.1 every
// architecture but alpha gives new calls the same number.
constexpr long kGetxattrat = 464;
#else
constexpr long kGetxattrat = -1;  // never answered: the /proc way is taken
#endif

// A user.DOSATTRIB value is a few bytes; Samba's blobs stay below this too.
constexpr std::size_t kValueRoom = 128;

// The record in the `size` bytes of a user.DOSATTRIB value; none where the
// read found none (size < 0: no value, or no extended attributes at all).
DosRecord RecordOfValue(const char* value, ssize_t size) {
  DosRecord record;
  if (size <= 0) return record;
  record.value.assign(value, static_cast<std::size_t>(size));
  if (auto said = ParseDosAttrib(record.value)) {
    record.said = *said;
    record.said.attributes &= kStoredAttributes;
  }
  return record;
}

// Errors that answer the question (no such value, no extended attributes
// here, the entry has gone, a value too long to be ours) rather than refuse
// the call.
bool AnswersTheRead(int error) {
  return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP || error == ENOENT ||
         error == ERANGE;
}

// Errors by which the kernel refuses getxattrat itself.
bool RefusesTheCall(int error) {
  return error == ENOSYS || error == EPERM || error == EINVAL;
}

}  // namespace

DosRecord ReadDosRecordOf(int fd) {
  char value[kValueRoom];
  return RecordOfValue(value, fgetxattr(fd, kDosAttribName, value, sizeof value));
}

namespace {

KorRc AnswerOfWrite(int rc, bool removing) {
  if (rc != 0 && removing && errno == ENODATA) rc = 0;
  if (rc != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) rc = 0;
  return rc == 0 ? kNoError : LastHostError();
}

}  // namespace

KorRc WriteDosRecord(int fd, const std::string& record) {
  if (record.empty()) return AnswerOfWrite(fremovexattr(fd, kDosAttribName), true);
  return AnswerOfWrite(fsetxattr(fd, kDosAttribName, record.data(), record.size(), 0), false);
}

DosRecord EntryDosRecords::Read(int directory, const std::string& name, bool follow) {
  char value[kValueRoom];
  if (useGetxattrat_) {
    struct {
      std::uint64_t value;
      std::uint32_t size;
      std::uint32_t flags;
    } args = {reinterpret_cast<std::uintptr_t>(value), sizeof value, 0};
    const long size = syscall(kGetxattrat, directory, name.c_str(),
                              follow ? 0 : AT_SYMLINK_NOFOLLOW, kDosAttribName, &args, sizeof args);
    if (size >= 0) return RecordOfValue(value, size);
    if (AnswersTheRead(errno)) return RecordOfValue(value, -1);
    if (RefusesTheCall(errno)) useGetxattrat_ = false;
  }
  const std::string path =
      directory == AT_FDCWD || name.front() == '/' ? name : ProcPathOf(directory) + "/" + name;
  const ssize_t size = follow ? getxattr(path.c_str(), kDosAttribName, value, sizeof value)
                              : lgetxattr(path.c_str(), kDosAttribName, value, sizeof value);
  return RecordOfValue(value, size);
}

}  // namespace kelvarix
