#include "app/report.h"

#include "core/messages.h"

namespace kelvarix {

namespace {

// The value for the first line, empty for kNone. The code is unsigned: a result of -1, cut to 16
// bits, shows as 65535.
std::string ValueText(const Context& ctx, const ReportMessage& m, const std::string& source,
                      const std::string& destination, std::uint16_t code) {
  switch (m.value) {
    case MessageValue::kSource: return source;
    case MessageValue::kDestination: return destination;
    case MessageValue::kLastSystemRc: return std::to_string(ctx.LastSystemRc);
    case MessageValue::kMaxFindCalls: return std::to_string(ctx.MaxFindCalls);
    case MessageValue::kCode: return std::to_string(code);
    case MessageValue::kNone: break;
  }
  return {};
}

}  // namespace

void ReportResult(Context& ctx, const std::string& source, const std::string& destination,
                  std::uint16_t code) {
  const ReportMessage& m = ReportMessageFor(code);
  const std::string first =
      ComposeLineFor(ctx.console, m.firstLine, ValueText(ctx, m, source, destination, code));
  std::string second;
  if (m.secondLine != nullptr) second = ComposeLine(m.secondLine, std::to_string(ctx.LastSystemRc));

  ctx.console.Write(first);
  if (!second.empty()) ctx.console.Write(second);
}

}  // namespace kelvarix
