/*
 * Turns errno values into return codes, and return codes into text for the user. The two mappings
 * are separate and not inverses: several errors share a code, so EISDIR becomes
 * kErrorAccessDenied, whose words are then those of EACCES.
 */
#include "platform/linux/host_errors.h"

#include <cerrno>
#include <cstring>

namespace kelvarix {

KorRc CodeOfHostError(int error) {
  switch (error) {
    case 0: return kNoError;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENXIO: return kErrorAccessDenied;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EROFS: return kErrorWriteProtect;
    case EIO: return kErrorGeneralFailure;
    case ETXTBSY:
    case EBUSY:
    case EWOULDBLOCK: return kErrorSharingViolation;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENOTEMPTY:
    case EEXIST: return kErrorDirectoryNotEmpty;
    case ENAMETOOLONG: return kErrorNameTooLong;
    case EXDEV: return kErrorNotSameDevice;
    case EOPNOTSUPP:
    case ENOSYS: return kErrorNotSupported;
    // An errno without a case of its own, such as EINVAL, still counts as a failure.
    default: return kErrorGeneralFailure;
  }
}

KorRc LastHostError() {
  // Call this right after the failed call: a close or another library call in between may
  // overwrite errno.
  return CodeOfHostError(errno);
}

std::string WordsOfCode(KorRc rc) {
  // The condition that most often gives each code.
  static constexpr struct {
    KorRc code;
    int error;
  } kConditions[] = {
      {kErrorFileNotFound, ENOENT},      {kErrorPathNotFound, ENOENT},
      {kErrorOpenFailed, ENOENT},        {kErrorTooManyOpenFiles, EMFILE},
      {kErrorAccessDenied, EACCES},      {kErrorNotEnoughMemory, ENOMEM},
      {kErrorWriteProtect, EROFS},       {kErrorGeneralFailure, EIO},
      {kErrorDiskFull, ENOSPC},          {kErrorDirectoryNotEmpty, ENOTEMPTY},
      {kErrorNameTooLong, ENAMETOOLONG}, {kErrorFileExists, EEXIST},
      {kErrorNotSameDevice, EXDEV},      {kErrorNotSupported, EOPNOTSUPP},
      {kErrorInvalidParameter, EINVAL},
  };
  // Answered ahead of the table because strerror would mislead here: for EWOULDBLOCK it speaks of
  // a resource that is temporarily unavailable.
  if (rc == kErrorSharingViolation) return "In use by another program, whose sharing denies this";
  for (const auto& condition : kConditions) {
    if (condition.code == rc) return std::strerror(condition.error);
  }
  // Codes without a row in the table are shown by number.
  return "Error " + std::to_string(rc);
}

}  // namespace kelvarix
