// Interruptions on Windows: Ctrl-C, Ctrl-Break and the closing of the
// console window, delivered by the console to a handler on a thread of its
// own. One object per process: the handler can only reach values of static
// storage.
#pragma once

#include <windows.h>

#include "platform/interrupts.h"

namespace kelvarix {

class ConsoleInterrupts final : public Interrupts {
 public:
  // Installs the handler: an interruption is noted from now on.
  void Defer() override;
  bool Noted() const override;
  // Ends the process as the console's default action does for Ctrl-C
  // (status 0xC000013A, STATUS_CONTROL_C_EXIT).
  void EndByInterruption() override;

  // What the handler does with one console event: true when it is an
  // interruption, now noted. Exposed for tests, which cannot make the
  // console send its events under every host.
  static BOOL WINAPI HandleEvent(DWORD event);
};

}  // namespace kelvarix
