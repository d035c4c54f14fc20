// The kelvarix command: drives are the host's one file system, rooted at "/".
#include "app/entry.h"
#include "platform/console.h"
#include "platform/linux_services.h"

int main(int argc, char** argv) {
  kelvarix::LinuxServices services("/", ".");
  kelvarix::StdioConsole console;
  kelvarix::Context ctx(services, console);
  kelvarix::KelvarixMain(ctx, argc, argv);
  return 0;
}
