// The kelvarix command for tests: the first argument is the directory that
// stands for every drive's root, the rest is the command line.
#include <cstdio>
#include <string>

#include "app/entry.h"
#include "platform/console.h"
#include "platform/linux/linux_services.h"
#include "platform/linux/process.h"
#include "platform/linux/signal_interrupts.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: kelvarix_rooted DRIVE_ROOT [ARGS...]\n", stderr);
    return 2;
  }
  std::string failure = kelvarix::PrepareProcess();
  kelvarix::LinuxServices services(argv[1], ".");
  if (failure.empty()) failure = services.StartFailure();
  if (!failure.empty()) {
    std::fprintf(stderr, "kelvarix: %s\n", failure.c_str());
    return kelvarix::kExitCannotStart;
  }
  kelvarix::StdioConsole console;
  kelvarix::SignalInterrupts interrupts;
  kelvarix::Context ctx(services, console, interrupts);
  argv[1] = argv[0];
  kelvarix::KelvarixMain(ctx, argc - 1, argv + 1);
  return 0;
}
