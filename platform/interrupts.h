// Interruptions from outside the program: Ctrl-C, a request to terminate, a
// closed terminal. Until Defer is called they end the process at once, as
// the host's default action does; from then on they are only noted, so that
// a job can leave the files it works on in a known state first and then end
// the process through EndByInterruption.
#pragma once

namespace kelvarix {

class Interrupts {
 public:
  virtual ~Interrupts() = default;
  // From now on an interruption is noted instead of ending the process.
  virtual void Defer() = 0;
  // Whether an interruption has been noted since Defer.
  virtual bool Noted() const = 0;
  // Ends the process as the noted interruption would have ended it; the
  // caller has put out everything it printed. Returns only where a test
  // layer records the call.
  virtual void EndByInterruption() = 0;
};

// For a context that is never interrupted (most tests).
class NoInterrupts final : public Interrupts {
 public:
  void Defer() override {}
  bool Noted() const override { return false; }
  void EndByInterruption() override {}
};

}  // namespace kelvarix
