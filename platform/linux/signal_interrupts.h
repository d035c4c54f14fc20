// Interruptions on Linux: every signal whose default action ends the
// process and that comes from outside it to end it, or ends it though it
// did not ask for it: SIGINT (Ctrl-C), SIGQUIT (Ctrl-\ at a terminal),
// SIGTERM, SIGHUP (a closed terminal), SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGXCPU (a limit on processor time reached), SIGPWR,
// SIGSTKFLT, the real-time signals, and SIGSYS where another process sent
// it. One object per process: a signal handler can only note what arrived
// in a value of static storage.
#pragma once

#include "platform/interrupts.h"

namespace kelvarix {

class SignalInterrupts final : public Interrupts {
 public:
  // Installs a handler that only notes the signal. A signal that whoever
  // started the program ignores (nohup, a background job) stays ignored.
  // A SIGSYS that the kernel raises (a system call that a seccomp filter
  // traps) is the program's own fault, not an interruption: it keeps its
  // default action.
  void Defer() override;
  bool Noted() const override;
  // Restores the default action and raises the noted signal again, so that
  // the caller's shell sees the process ended by it (130, 143, 129, ...).
  void EndByInterruption() override;
};

}  // namespace kelvarix
