#include "platform/linux/signal_interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>

namespace kelvarix {

namespace {

// Written by the handler, read by the program: the only kind of value an
// asynchronous signal handler may safely store.
volatile std::sig_atomic_t notedSignal = 0;

// Every signal whose default action ends the process and that people or
// programs send to end one: Ctrl-C and Ctrl-\ at a terminal, a request to
// terminate, a closed terminal, and the three that end a process which did
// not ask for them (a stray alarm or user signal).
constexpr int kInterruptions[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

extern "C" void NoteSignal(int signal) {
  if (notedSignal == 0) notedSignal = signal;
}

}  // namespace

void SignalInterrupts::Defer() {
  for (const int signal : kInterruptions) {
    struct sigaction current {};
    // Where the disposition cannot be read or changed, the signal keeps its
    // default action: the process ends at once, as without this layer.
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction noting {};
    noting.sa_handler = NoteSignal;
    sigemptyset(&noting.sa_mask);
    // Without SA_RESTART: a write to a pipe that nobody reads returns when
    // the signal comes, so that the program can end.
    noting.sa_flags = 0;
    sigaction(signal, &noting, nullptr);
  }
}

bool SignalInterrupts::Noted() const {
  return notedSignal != 0;
}

void SignalInterrupts::EndByInterruption() {
  const int signal = notedSignal;
  if (signal == 0) return;
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signal, &standard, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  // The default action of each is to end the process; should it not,
  // end with the status a shell gives a process ended by the signal.
  _exit(128 + signal);
}

}  // namespace kelvarix
