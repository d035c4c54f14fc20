/*
 * Makes two process-wide settings in turn; only the second is checked, and its failure becomes the
 * returned text.
 */
#include "platform/windows/process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace kelvarix {

std::string PrepareProcess() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  if (_setmode(_fileno(stdout), _O_BINARY) == -1)
    return "cannot put standard output in binary mode";
  return {};
}

}  // namespace kelvarix
