#include "platform/terminal.h"

#include <chrono>

namespace kelvarix {

StderrTerminal::StderrTerminal() : isATerminal_(StderrIsATerminal()) {}

void StderrTerminal::Put(std::string_view text) const {
  if (!isATerminal_ || text.empty()) return;
  WriteToStderrTerminal(text);
}

// The line is drawn from the first column, and blanks cover what a longer
// line before it left; the cursor stays at its end.
void StderrTerminal::Show(std::string_view line) {
  std::string text = "\r";
  text.append(line);
  if (line.size() < shown_) {
    text.append(shown_ - line.size(), ' ');
    text.append(shown_ - line.size(), '\b');
  }
  Put(text);
  shown_ = line.size();
}

void StderrTerminal::Erase() {
  if (shown_ == 0) return;
  std::string text(shown_ + 2, ' ');  // a carriage return at each end
  text.front() = '\r';
  text.back() = '\r';
  Put(text);
  shown_ = 0;
}

void StderrTerminal::Say(std::string_view line) {
  Erase();
  Put(line);
}

std::uint64_t StderrTerminal::Milliseconds() const {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace kelvarix
