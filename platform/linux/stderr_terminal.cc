#include <unistd.h>

#include <cstdio>

#include "platform/terminal.h"

namespace kelvarix {

bool StderrIsATerminal() {
  return isatty(STDERR_FILENO) == 1;
}

// Unbuffered, straight to the terminal: standard error is. A terminal takes
// UTF-8 as it is.
void WriteToStderrTerminal(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kelvarix
