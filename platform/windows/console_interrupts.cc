#include "platform/windows/console_interrupts.h"

#include <atomic>
#include <cstdio>

namespace kelvarix {

namespace {

// Written by the handler's thread, read by the program's.
std::atomic<DWORD> notedEvent{0};
std::atomic<bool> noted{false};

constexpr UINT kControlCExit = 0xC000013Au;

}  // namespace

BOOL WINAPI ConsoleInterrupts::HandleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  notedEvent.store(event);
  noted.store(true);
  // For a closing console the process ends when the handler returns: wait
  // here while the program finishes the entry in hand and ends itself (the
  // system allows a few seconds).
  if (event == CTRL_CLOSE_EVENT) Sleep(INFINITE);
  return TRUE;
}

void ConsoleInterrupts::Defer() {
  // Where no handler can be installed, an interruption keeps the console's
  // default action: the process ends at once, as without this layer.
  SetConsoleCtrlHandler(HandleEvent, TRUE);
}

bool ConsoleInterrupts::Noted() const {
  return noted.load();
}

void ConsoleInterrupts::EndByInterruption() {
  if (!noted.load()) return;
  std::fflush(stdout);
  ExitProcess(kControlCExit);
}

}  // namespace kelvarix
