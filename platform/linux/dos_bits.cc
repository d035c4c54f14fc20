#include "platform/linux/dos_bits.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/linux/dos_attributes.h"
#include "platform/linux/host_errors.h"
#include "platform/linux/host_paths.h"

namespace kelvarix {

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
