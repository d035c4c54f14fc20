// The process-wide values and the services, reached by every routine through
// one context that the entry (or a test) creates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/services.h"
#include "platform/terminal.h"

namespace kelvarix {

struct Context {
  // A context that is never interrupted, and that nobody watches.
  Context(Services& s, Console& c) : Context(s, c, never_) {}
  Context(Services& s, Console& c, Interrupts& i) : Context(s, c, i, nobody_) {}
  Context(Services& s, Console& c, Interrupts& i, Terminal& t)
      : services(s), console(c), interrupts(i), terminal(t) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Services& services;
  Console& console;
  Interrupts& interrupts;
  Terminal& terminal;

  // Code of the last failed system call that a routine tested.
  std::int32_t LastSystemRc = 0;
  // Cleared by the outcomes that have been reported already, or need no report.
  bool ReportPending = true;
  // Directory-search calls made by the tree removal, and their limit.
  std::uint16_t FindCallCount = 0;
  std::uint16_t MaxFindCalls = 20000;

  // For the description a watching person gets after the report: the path that
  // the failure concerned (empty for none); why it failed where the layer
  // or the routine refused it by a rule of its own, or where a verification
  // failed, which keeps no code (empty: the host's description
  // of LastSystemRc say it); whether an interrupted copy deleted what it
  // had written, and whether that copy was complete (then it stays,
  // unstamped, and may not have been verified).
  std::string FailedPath;
  // What a copy could not take along from its source, each with its code.
  std::vector<AttributeLeftOut> AttributesLeftOut;
  std::string FailureDescription;
  bool CopyDeleted = false;
  bool CopyComplete = false;
  bool CopyUnverified = false;  // a complete copy whose verification was interrupted
  // The erase took its desktop for erased already: no directory was there.
  bool DesktopAbsent = false;

  // Keeps a failed call's code for the report (and the path it concerned,
  // where there is one) and gives back the routine's own result code for
  // that failure. Where a person watches, the layer's description of a refusal of
  // that call are kept too: asked now, while they are that call's, not
  // those of a cleanup call after it.
  std::int32_t Failed(KorRc rc, std::int32_t result) {
    LastSystemRc = static_cast<std::int32_t>(rc);
    FailureDescription = terminal.IsATerminal() ? services.DescriptionOfRefusal(rc) : std::string();
    return result;
  }
  std::int32_t Failed(KorRc rc, std::int32_t result, const std::string& path) {
    FailedPath = path;
    return Failed(rc, result);
  }
  // The same for a failure that the routine decided itself, with its own
  // description of it.
  std::int32_t Refused(const char* description, KorRc rc, std::int32_t result,
                       const std::string& path) {
    Failed(rc, result, path);
    FailureDescription = description;
    return result;
  }

 private:
  NoInterrupts never_;
  NoTerminal nobody_;
};

}  // namespace kelvarix
