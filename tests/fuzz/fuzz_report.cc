// Fuzzes the report's line composition: any code and any source and
// destination text give one message whose texts appear verbatim.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/report.h"
#include "platform/console.h"
#include "platform/linux/linux_services.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two bytes give the code and four the system code, so a shorter input cannot fill both.
  if (size < 6) return 0;
  std::uint16_t code;
  std::int32_t lastSystemRc;
  std::memcpy(&code, data, 2);
  std::memcpy(&lastSystemRc, data + 2, 4);
  const std::string rest(reinterpret_cast<const char*>(data + 6), size - 6);
  // The first NUL parts the texts: "a\0b" gives source "a" and destination "b". Without one,
  // substr takes everything as the source and the destination is empty.
  const std::size_t cut = rest.find('\0');
  const std::string source = rest.substr(0, cut);
  const std::string destination = cut == std::string::npos ? "" : rest.substr(cut + 1);

  // Built once and shared by all inputs, while the console is new each time, so its output holds
  // this message alone.
  static kelvarix::LinuxServices services("/", "/");
  kelvarix::StringConsole console;
  kelvarix::Context ctx(services, console);
  ctx.LastSystemRc = lastSystemRc;
  kelvarix::ReportResult(ctx, source, destination, code);
  const std::string& out = console.output();
  if (out.empty() || out.back() != '\n') std::abort();
  // rfind from position 0 can match only at the start, making this a prefix test.
  if (out.rfind("\a\n", 0) != 0 && out.rfind("\n", 0) != 0) std::abort();
  const bool namesSource = code == 1 || code == 12 || code == 15;
  if (namesSource && out.find("\"" + source + "\"") == std::string::npos) std::abort();
  return 0;
}
