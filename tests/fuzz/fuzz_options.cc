// Fuzzes the option parser: any option text yields only the two option bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::uint16_t flags = 0xFFFF;
  kelvarix::ParseOptions(text, &flags);
  if ((flags & ~(kelvarix::OPT_CLEAR_ATTRIBUTES | kelvarix::OPT_VERIFY)) != 0) std::abort();
  for (char c : text) {
    if (c >= 'a' && c <= 'z') std::abort();  // the text was upper-cased in place
  }
  return 0;
}
