// The process-wide values and the services, reached by every routine through
// one context that the entry (or a test) creates.
#pragma once

#include <cstdint>

#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/services.h"

namespace kelvarix {

struct Context {
  // A context that is never interrupted.
  Context(Services& s, Console& c) : Context(s, c, never_) {}
  Context(Services& s, Console& c, Interrupts& i) : services(s), console(c), interrupts(i) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Services& services;
  Console& console;
  Interrupts& interrupts;

  // Code of the last failed system call that a routine tested.
  std::int32_t LastSystemRc = 0;
  // Cleared by the outcomes that have been reported already, or need no report.
  bool ReportPending = true;
  // Directory-search calls made by the tree removal, and their limit.
  std::uint16_t FindCallCount = 0;
  std::uint16_t MaxFindCalls = 20000;

  // Keeps a failed call's code for the report and gives back the routine's
  // own result code for that failure.
  std::int32_t Failed(KorRc rc, std::int32_t result) {
    LastSystemRc = static_cast<std::int32_t>(rc);
    return result;
  }

 private:
  NoInterrupts never_;
};

}  // namespace kelvarix
