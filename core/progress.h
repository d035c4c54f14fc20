// One line on a watching terminal that says how far a long copy has got:
// the phase (copying, verifying), the bytes done of the total, the rate and
// the time left. It appears once the job has run for about a second, is
// redrawn a few times a second at most, and is erased when the job ends, so
// that the screen then holds what it would hold without it. Where nobody
// watches it costs one test of a flag per call.
#pragma once

#include <cstdint>
#include <string>

#include "core/messages.h"
#include "platform/terminal.h"

namespace kelvarix {

// A quantity of bytes as a person reads it: "512 B", "64.0 KiB", "1.5 GiB".
std::string BytesText(std::uint64_t bytes);
// A duration in whole seconds: "3 s", "2 min 5 s", "1 h 2 min".
std::string DurationText(std::uint64_t seconds);

class ProgressMeter {
 public:
  // The job starts: the clock that the line waits for runs from here.
  explicit ProgressMeter(Terminal& terminal)
      : terminal_(terminal), jobStart_(terminal.IsATerminal() ? terminal.Milliseconds() : 0) {}
  ~ProgressMeter() { Finish(); }
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // A phase begins: `total` bytes are to be done.
  void Begin(Text phase, std::uint64_t total);
  // `done` bytes of the phase are done.
  void Advance(std::uint64_t done);
  // The job ends: the line goes.
  void Finish();

 private:
  static constexpr std::uint64_t kDelay = 1000;    // ms before the line appears
  static constexpr std::uint64_t kInterval = 250;  // ms between two drawings

  Terminal& terminal_;
  bool started_ = false;  // a phase has begun
  std::uint64_t jobStart_;
  std::uint64_t phaseStart_ = 0;
  std::uint64_t drawn_ = 0;  // when the line was last drawn
  bool shown_ = false;
  Text phase_ = Text::kProgressCopy;
  std::uint64_t total_ = 0;
};

}  // namespace kelvarix
