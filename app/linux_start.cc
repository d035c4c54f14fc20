#include "app/linux_start.h"

#include <cstdio>

#include "app/entry.h"
#include "platform/console.h"
#include "platform/linux/linux_services.h"
#include "platform/linux/process.h"
#include "platform/linux/signal_interrupts.h"
#include "platform/terminal.h"

namespace kelvarix {

int RunOnLinux(const std::string& driveRoot, int argc, char** argv) {
  std::string failure = PrepareProcess();
  LinuxServices services(driveRoot, ".");
  if (failure.empty()) failure = services.StartFailure();
  if (!failure.empty()) {
    std::fprintf(stderr, "kelvarix: %s\n", failure.c_str());
    return kExitCannotStart;
  }
  SignalInterrupts interrupts;
  services.ConsultInterruptions(&interrupts);
  services.ConfineTheJobs();
  StdioConsole console(&interrupts);
  StderrTerminal terminal;
  Context ctx(services, console, interrupts, terminal);
  KelvarixMain(ctx, argc, argv);
  return 0;
}

}  // namespace kelvarix
