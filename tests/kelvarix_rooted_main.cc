// The kelvarix command for tests: the first argument is the directory that
// stands for every drive's root, the rest is the command line.
#include <cstdio>

#include "app/linux_start.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: kelvarix_rooted DRIVE_ROOT [ARGS...]\n", stderr);
    return 2;
  }
  const char* const driveRoot = argv[1];
  argv[1] = argv[0];
  return kelvarix::RunOnLinux(driveRoot, argc - 1, argv + 1);
}
