#include "platform/linux/process.h"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace kelvarix {

std::string PrepareProcess() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGIO, &ignore, nullptr) != 0) {
    return std::string("cannot ignore SIGIO: ") + std::strerror(errno);
  }
  // A write past the limit on file sizes (ulimit -f) then fails with EFBIG
  // and the copy ends with its write's code, its partial file deleted,
  // instead of being killed with the partial file left behind.
  if (sigaction(SIGXFSZ, &ignore, nullptr) != 0) {
    return std::string("cannot ignore SIGXFSZ: ") + std::strerror(errno);
  }
  struct rlimit limit {};
  // Where the limit cannot be raised, a deeper walk than it allows fails
  // with code 4 (too many open files), reported like any other failure.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
  return {};
}

}  // namespace kelvarix
