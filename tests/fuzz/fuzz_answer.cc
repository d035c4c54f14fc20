// Fuzzes the answer reader: the answer is at most 20 characters of one word,
// upper-cased, and reading never goes past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/characters.h"
#include "erase/erase_desktop.h"
#include "platform/console.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvarix::StringConsole console(std::string(reinterpret_cast<const char*>(data), size));
  const std::string answer = kelvarix::ReadAnswer(console);
  if (answer.size() > kelvarix::kMaxAnswerLength || console.consumed() > size) std::abort();
  for (char c : answer) {
    if (kelvarix::IsWhiteSpace(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'z')) {
      std::abort();
    }
  }
  return 0;
}
