// For tests: holds a file open in a second process until told to let go.
//
//   kelvarix_hold PATH MODE [ACTION]   opens PATH through the layer with the
//                                      open mode MODE and the action ACTION
//                                      (hexadecimal; ACTION 01 by default)
//   kelvarix_hold --lock r|w PATH      takes a POSIX lock over the whole file
//                                      (read or write), not through the layer
//   kelvarix_hold --loop N MODE PATH   prints "ready", waits for a line, then
//                                      opens and closes PATH N times with
//                                      MODE and prints "refused=K": how many
//                                      of the opens were refused with 32
//
// Otherwise prints "rc=N" (the open's code) and a line feed, then holds the
// file until standard input ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/linux_services.h"
#include "platform/linux/process.h"
#include "tests/sharing_modes.h"

namespace {

void WaitForEndOfInput() {
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

int HoldLock(const char* kind, const char* path) {
  const bool write = std::strcmp(kind, "w") == 0;
  const int fd = open(path, write ? O_RDWR : O_RDONLY);
  struct flock lock {};
  lock.l_type = write ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  const int rc = fd < 0 || fcntl(fd, F_SETLK, &lock) != 0 ? 1 : 0;
  std::printf("rc=%d\n", rc);
  std::fflush(stdout);
  WaitForEndOfInput();
  return 0;
}

int OpenAndCloseInALoop(const char* rounds, const char* modeText, const char* path) {
  const long n = std::strtol(rounds, nullptr, 10);
  const auto mode = kelvarix::testing::ModeOfWord(
      static_cast<std::uint32_t>(std::strtoul(modeText, nullptr, 16)));
  kelvarix::LinuxServices services("/", ".");
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0 && c != '\n') {
  }
  long refused = 0;
  for (long i = 0; i < n; ++i) {
    kelvarix::FileHandle handle{};
    kelvarix::ActionTaken actionTaken = kelvarix::ActionTaken::kNone;
    const kelvarix::KorRc rc = services.KorOpen(path, &handle, &actionTaken, 0, 0,
                                                kelvarix::OpenAction::kOpenIfExists, mode, nullptr);
    if (rc == kelvarix::kErrorSharingViolation) ++refused;
    if (rc == kelvarix::kNoError) services.KorClose(handle);
  }
  std::printf("refused=%ld\n", refused);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!kelvarix::PrepareProcess().empty()) return 3;
  if (argc >= 4 && std::strcmp(argv[1], "--lock") == 0) return HoldLock(argv[2], argv[3]);
  if (argc >= 5 && std::strcmp(argv[1], "--loop") == 0) {
    return OpenAndCloseInALoop(argv[2], argv[3], argv[4]);
  }
  if (argc < 3) {
    std::fputs("usage: kelvarix_hold PATH MODE [ACTION] | --lock r|w PATH\n", stderr);
    return 2;
  }
  const auto mode =
      kelvarix::testing::ModeOfWord(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16)));
  const auto action = static_cast<kelvarix::OpenAction>(
      argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 16)) : 0x01u);
  kelvarix::LinuxServices services("/", ".");
  kelvarix::FileHandle handle{};
  kelvarix::ActionTaken actionTaken = kelvarix::ActionTaken::kNone;
  const kelvarix::KorRc rc =
      services.KorOpen(argv[1], &handle, &actionTaken, 0, 0, action, mode, nullptr);
  std::printf("rc=%u\n", kelvarix::CodeOf(rc));
  std::fflush(stdout);
  WaitForEndOfInput();
  if (rc == kelvarix::kNoError) services.KorClose(handle);
  return 0;
}
