#include "platform/linux/back_off.h"

#include <time.h>
#include <unistd.h>

#include <random>

namespace kelvarix {

void BackOff(int minMicroseconds, int maxMicroseconds) {
  // Seeded anew from the clock and the process at every wait: a generator
  // kept from before a fork would back parent and child off in lockstep.
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::minstd_rand random(static_cast<unsigned>(now.tv_nsec) ^
                          (static_cast<unsigned>(getpid()) << 12));
  std::uniform_int_distribution<int> wait(minMicroseconds, maxMicroseconds);
  usleep(static_cast<useconds_t>(wait(random)));
}

}  // namespace kelvarix
