// The kelvarix command on Windows: the arguments arrive as UTF-16 and are
// carried as UTF-8 inside the program.
#include <cstdio>
#include <string>
#include <vector>

#include "app/entry.h"
#include "platform/console.h"
#include "platform/terminal.h"
#include "platform/windows/console_interrupts.h"
#include "platform/windows/process.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_services.h"

int wmain(int argc, wchar_t** argv) {
  std::string failure = kelvarix::PrepareProcess();
  std::vector<std::string> args(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc && failure.empty(); ++i) {
    // A lone surrogate has no UTF-8 form; it cannot name a file given here.
    if (!kelvarix::Narrow(argv[i], &args[static_cast<std::size_t>(i)])) {
      failure = "argument " + std::to_string(i) + " is not valid Unicode";
    }
  }
  kelvarix::WindowsServices services;
  if (failure.empty()) failure = services.StartFailure();
  if (!failure.empty()) {
    std::fprintf(stderr, "kelvarix: %s\n", failure.c_str());
    return kelvarix::kExitCannotStart;
  }
  std::vector<const char*> pointers;
  for (const std::string& arg : args) pointers.push_back(arg.c_str());
  kelvarix::StdioConsole console;
  kelvarix::ConsoleInterrupts interrupts;
  kelvarix::StderrTerminal terminal;
  kelvarix::Context ctx(services, console, interrupts, terminal);
  kelvarix::KelvarixMain(ctx, argc, pointers.data());
  return 0;
}
