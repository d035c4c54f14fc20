// The kelvarix command: drives are the host's one file system, rooted at "/".
#include "app/linux_start.h"

int main(int argc, char** argv) {
  return kelvarix::RunOnLinux("/", argc, argv);
}
