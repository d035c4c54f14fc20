#include "platform/console.h"

#include <cstdio>

namespace kelvarix {

void StdioConsole::Write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void StdioConsole::Flush() {
  std::fflush(stdout);
}

int StdioConsole::ReadChar() {
  if (ended_) return kEndOfInput;
  const int c = std::getchar();
  if (c != EOF) return c;
  ended_ = true;
  return kEndOfInput;
}

int StringConsole::ReadChar() {
  if (position_ >= input_.size()) return kEndOfInput;
  return static_cast<unsigned char>(input_[position_++]);
}

}  // namespace kelvarix
