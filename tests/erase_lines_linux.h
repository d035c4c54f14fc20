// The lines the erase job prints before its prompt and the prompt itself,
// as the command-line tests on Linux expect them.
#pragma once

#include <string>

#include "tests/test_support.h"

namespace kelvarix {

inline const std::string kSkips =
    "\aKELVARIX:  No boot drive was passed.  TARNHUB checking will be skipped.\n"
    "\aKELVARIX:  No Zyl version was passed.  Version checking will be skipped.\n";

inline std::string PromptFor(const std::string& desktop) {
  return testing::ExpectedPrompt(desktop);
}

}  // namespace kelvarix
