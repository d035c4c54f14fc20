// The kelvarix command for tests: the first argument is the directory that
// stands for every drive's root, the rest is the command line.
#include <cstdio>

#include "app/entry.h"
#include "platform/console.h"
#include "platform/linux_services.h"
#include "platform/signal_interrupts.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: kelvarix_rooted DRIVE_ROOT [ARGS...]\n", stderr);
    return 2;
  }
  kelvarix::LinuxServices services(argv[1], ".");
  kelvarix::StdioConsole console;
  kelvarix::SignalInterrupts interrupts;
  kelvarix::Context ctx(services, console, interrupts);
  argv[1] = argv[0];
  kelvarix::KelvarixMain(ctx, argc - 1, argv + 1);
  return 0;
}
