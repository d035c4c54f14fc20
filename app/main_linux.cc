// The kelvarix command: drives are the host's one file system, rooted at "/".
#include <cstdio>
#include <string>

#include "app/entry.h"
#include "platform/console.h"
#include "platform/linux/linux_services.h"
#include "platform/linux/process.h"
#include "platform/linux/signal_interrupts.h"

int main(int argc, char** argv) {
  std::string failure = kelvarix::PrepareProcess();
  kelvarix::LinuxServices services("/", ".");
  if (failure.empty()) failure = services.StartFailure();
  if (!failure.empty()) {
    std::fprintf(stderr, "kelvarix: %s\n", failure.c_str());
    return kelvarix::kExitCannotStart;
  }
  kelvarix::StdioConsole console;
  kelvarix::SignalInterrupts interrupts;
  kelvarix::Context ctx(services, console, interrupts);
  kelvarix::KelvarixMain(ctx, argc, argv);
  return 0;
}
