#include "core/progress.h"

#include <cstdio>

namespace kelvarix {

std::string BytesText(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The unit stops at TiB, so larger amounts just show a bigger number.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string DurationText(std::uint64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  }
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

void ProgressMeter::Begin(Text phase, std::uint64_t total) {
  if (!terminal_.IsATerminal()) return;
  started_ = true;
  phaseStart_ = terminal_.Milliseconds();
  phase_ = phase;
  total_ = total;
}

void ProgressMeter::Advance(std::uint64_t done) {
  if (!started_) return;
  const std::uint64_t now = terminal_.Milliseconds();
  if (now < jobStart_ + kDelay || (shown_ && now < drawn_ + kInterval)) return;
  const std::uint64_t elapsed = now > phaseStart_ ? now - phaseStart_ : 1;
  // Bytes a second, without `done * 1000`, which overflows past 16 PiB: a
  // copy that passes a large hole gets there at once.
  const std::uint64_t rate = done / elapsed * 1000 + done % elapsed * 1000 / elapsed;
  // A source that grew past its size at the start has no end in sight.
  const std::uint64_t total = done > total_ ? done : total_;
  const std::uint64_t left = rate == 0 ? 0 : (total - done + rate - 1) / rate;
  terminal_.Show(ComposeLine(
      TextOf(Text::kProgress),
      {TextOf(phase_), BytesText(done), BytesText(total), BytesText(rate), DurationText(left)}));
  shown_ = true;
  drawn_ = now;
}

// Harmless to repeat, as the destructor does: shown_ lets only the first call erase.
void ProgressMeter::Finish() {
  if (shown_) terminal_.Erase();
  shown_ = false;
}

}  // namespace kelvarix
