// Interruptions on Linux: SIGINT (Ctrl-C), SIGQUIT (Ctrl-\ at a terminal),
// SIGTERM, SIGHUP (a closed terminal), SIGUSR1, SIGUSR2 and SIGALRM: every
// signal that ends a process by default and is sent to end one. One object
// per process: a signal handler can only note what arrived in a value of
// static storage.
#pragma once

#include "platform/interrupts.h"

namespace kelvarix {

class SignalInterrupts final : public Interrupts {
 public:
  // Installs a handler that only notes the signal. A signal that whoever
  // started the program ignores (nohup, a background job) stays ignored.
  void Defer() override;
  bool Noted() const override;
  // Restores the default action and raises the noted signal again, so that
  // the caller's shell sees the process ended by it (130, 143, 129, ...).
  void EndByInterruption() override;
};

}  // namespace kelvarix
