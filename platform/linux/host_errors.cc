#include "platform/linux/host_errors.h"

#include <cerrno>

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
    default: return kErrorGeneralFailure;
  }
}

KorRc LastHostError() {
  return CodeOfHostError(errno);
}

}  // namespace kelvarix
