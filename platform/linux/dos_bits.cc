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

// The DOS bits in the `size` bytes of a user.DOSATTRIB value; 0 where the
// read found none (size < 0: no value, or no extended attributes at all).
std::uint32_t DosBitsOfValue(const char* value, ssize_t size, std::string* record = nullptr) {
  if (record != nullptr) record->assign(value, size > 0 ? static_cast<std::size_t>(size) : 0);
  if (size <= 0) return 0;
  const auto word = ParseDosAttrib(std::string_view(value, static_cast<std::size_t>(size)));
  return word ? (*word & kStoredAttributes) : 0;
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

std::uint32_t ReadDosBitsOf(int fd, std::string* record) {
  char value[kValueRoom];
  ssize_t size = fgetxattr(fd, kDosAttribName, value, sizeof value);
  // A path descriptor reads no attributes itself; its /proc link reaches
  // the very file it holds.
  if (size < 0 && errno == EBADF) {
    size = getxattr(ProcPathOf(fd).c_str(), kDosAttribName, value, sizeof value);
  }
  return DosBitsOfValue(value, size, record);
}

std::string DosRecordOf(std::uint32_t bits) {
  return bits == 0 ? std::string() : FormatDosAttrib(bits);
}

bool DosRecordStored(const std::string& path, const std::string& record) {
  char value[kValueRoom];
  const ssize_t size = getxattr(path.c_str(), kDosAttribName, value, sizeof value);
  if (record.empty()) return size < 0;
  return size > 0 && std::string_view(value, static_cast<std::size_t>(size)) == record;
}

KorRc WriteDosRecord(const std::string& path, const std::string& record) {
  int rc = 0;
  if (record.empty()) {
    rc = removexattr(path.c_str(), kDosAttribName);
    if (rc != 0 && errno == ENODATA) rc = 0;
  } else {
    rc = setxattr(path.c_str(), kDosAttribName, record.data(), record.size(), 0);
  }
  if (rc != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) rc = 0;
  return rc == 0 ? kNoError : LastHostError();
}

std::uint32_t EntryDosBits::Read(int directory, const std::string& name, bool follow,
                                 std::string* record) {
  char value[kValueRoom];
  if (useGetxattrat_) {
    struct {
      std::uint64_t value;
      std::uint32_t size;
      std::uint32_t flags;
    } args = {reinterpret_cast<std::uintptr_t>(value), sizeof value, 0};
    const long size = syscall(kGetxattrat, directory, name.c_str(),
                              follow ? 0 : AT_SYMLINK_NOFOLLOW, kDosAttribName, &args, sizeof args);
    if (size >= 0) return DosBitsOfValue(value, size, record);
    if (AnswersTheRead(errno)) return DosBitsOfValue(value, -1, record);
    if (RefusesTheCall(errno)) useGetxattrat_ = false;
  }
  const std::string path =
      directory == AT_FDCWD || name.front() == '/' ? name : ProcPathOf(directory) + "/" + name;
  const ssize_t size = follow ? getxattr(path.c_str(), kDosAttribName, value, sizeof value)
                              : lgetxattr(path.c_str(), kDosAttribName, value, sizeof value);
  return DosBitsOfValue(value, size, record);
}

}  // namespace kelvarix
