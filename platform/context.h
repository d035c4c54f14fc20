// The process-wide values and the services, reached by every routine through
// one context that the entry (or a test) creates.
#pragma once

#include <cstdint>

#include "platform/console.h"
#include "platform/services.h"

namespace kelvarix {

struct Context {
  Context(Services& s, Console& c) : services(s), console(c) {}

  Services& services;
  Console& console;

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
};

}  // namespace kelvarix
