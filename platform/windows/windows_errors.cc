#include "platform/windows/windows_errors.h"

#include <windows.h>

namespace kelvarix {

KorRc LastWindowsError() {
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? kErrorGeneralFailure : static_cast<KorRc>(error);
}

}  // namespace kelvarix
