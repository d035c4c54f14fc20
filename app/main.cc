// The kelvarix command: drives are the host's one file system, rooted at "/".
#include "app/entry.h"
#include "platform/console.h"
#include "platform/linux_services.h"
#include "platform/signal_interrupts.h"

int main(int argc, char** argv) {
  kelvarix::LinuxServices services("/", ".");
  kelvarix::StdioConsole console;
  kelvarix::SignalInterrupts interrupts;
  kelvarix::Context ctx(services, console, interrupts);
  kelvarix::KelvarixMain(ctx, argc, argv);
  return 0;
}
