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
// programs send to end one, or that ends a process which did not ask for
// it: Ctrl-C and Ctrl-\ at a terminal, a request to terminate, a closed
// terminal, a stray alarm, timer or user signal, a limit on processor time
// reached (prlimit --cpu), a power failure, a coprocessor's stack fault, a
// bad system call (SIGSYS, only where it was sent: NoteSignal) and, beside
// these, the real-time signals (ForEachInterruption). Not among them:
// SIGPIPE, which only the program's own write to a pipe that nobody reads
// raises (it ends an erase there, the entry its line names left in place),
// SIGIO and SIGXFSZ, ignored from the start (process.h), and the signals of
// the program's own faults.
constexpr int kInterruptions[] = {SIGINT,    SIGQUIT, SIGTERM, SIGHUP, SIGUSR1,   SIGUSR2, SIGALRM,
                                  SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR, SIGSTKFLT, SIGSYS};

// Calls `each` with every signal that is an interruption.
template <typename Each>
void ForEachInterruption(Each each) {
  for (const int signal : kInterruptions) each(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) each(signal);
}

// Gives `signal` its default action again.
void RestoreDefault(int signal) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signal, &standard, nullptr);
}

// A SIGSYS that the kernel raises (si_code > 0: a system call that a
// seccomp filter traps) ends the process as its default action would: it
// is raised again with that action, and arrives as soon as this handler
// returns (it is blocked until then), before the trapped call's caller
// runs on. One that another process sent (kill, sigqueue, tgkill: si_code
// <= 0) is noted like every other interruption.
extern "C" void NoteSignal(int signal, siginfo_t* info, void*) {
  if (signal == SIGSYS && info->si_code > 0) {
    RestoreDefault(SIGSYS);
    raise(SIGSYS);
    return;
  }
  if (notedSignal == 0) notedSignal = signal;
}

}  // namespace

void SignalInterrupts::Defer() {
  ForEachInterruption([](int signal) {
    struct sigaction current {};
    // Where the disposition cannot be read or changed, the signal keeps its
    // default action: the process ends at once, as without this layer.
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
    struct sigaction noting {};
    noting.sa_sigaction = NoteSignal;
    sigemptyset(&noting.sa_mask);
    // Without SA_RESTART: a write to a pipe that nobody reads returns when
    // the signal comes, so that the program can end.
    noting.sa_flags = SA_SIGINFO;
    sigaction(signal, &noting, nullptr);
  });
}

bool SignalInterrupts::Noted() const {
  return notedSignal != 0;
}

void SignalInterrupts::EndByInterruption() {
  const int signal = notedSignal;
  if (signal == 0) return;
  RestoreDefault(signal);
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
