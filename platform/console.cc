#include "platform/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvarix {

namespace {

// Buffered output is written out in pieces of this size.
constexpr std::size_t kOutputBuffer = std::size_t{64} * 1024;

#if defined(_WIN32)
bool StdoutIsATerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}
#else
bool StdoutIsATerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

// Whether standard output is a place where lines are kept whatever the
// reader does (a file, /dev/null): there it may be buffered.
bool KeepsWhatIsWritten() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) return false;
  return S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(STDOUT_FILENO) == 0);
}

// Whether a write to standard output can go ahead without waiting.
bool ReadyForWriting() {
  struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
  return poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0;
}
#endif

}  // namespace

StdioConsole::StdioConsole(const Interrupts* interrupts)
    : interrupts_(interrupts), terminal_(StdoutIsATerminal()) {
#if !defined(_WIN32)
  eachText_ = !KeepsWhatIsWritten();
#endif
}

StdioConsole::~StdioConsole() {
  Flush();
}

bool StdioConsole::Write(std::string_view text) {
  if (refused_) return false;
  pending_.append(text);
  if (eachText_ || pending_.size() >= kOutputBuffer) return Push();
  return true;
}

void StdioConsole::Flush() {
  Push();
}

#if defined(_WIN32)
bool StdioConsole::Push() {
  const bool out = std::fwrite(pending_.data(), 1, pending_.size(), stdout) == pending_.size() &&
                   std::fflush(stdout) == 0;
  pending_.clear();
  return out;
}
#else
bool StdioConsole::Push() {
  std::size_t done = 0;
  bool out = true;
  while (done < pending_.size()) {
    const bool interrupted = interrupts_ != nullptr && interrupts_->Noted();
    if (interrupted && !ReadyForWriting()) {
      out = false;
      break;
    }
    const ssize_t n = write(STDOUT_FILENO, pending_.data() + done, pending_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;  // noted above on the next turn
    // A refusal: a full disk, a reader gone. Said once; the job goes on.
    const std::string why = std::string("kelvarix: standard output: ") +
                            (n < 0 ? std::strerror(errno) : "nothing written") + "\n";
    const ssize_t said = write(STDERR_FILENO, why.data(), why.size());
    (void)said;
    refused_ = true;
    out = false;
    break;
  }
  pending_.clear();
  return out;
}
#endif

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
