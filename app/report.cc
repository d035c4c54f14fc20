#include "app/report.h"

namespace kelvarix {

namespace {

// What the first line puts in.
enum class Value { kNone, kSource, kDestination, kLastSystemRc, kMaxFindCalls, kCode };

struct Message {
  std::uint16_t code;
  const char* firstLine;
  Value value;
  // Shows LastSystemRc; nullptr when the code has no second line.
  const char* secondLine;
};

constexpr const char* kOpenRc18 = "                  KorOpen rc = %d.\n";

// Codes that are never reported (100, 300, 301) have no row of their own.
constexpr Message kMessages[] = {
    {1, "\a\nKELVARIX error 1: Open of \"%s\" for reading failed.\n", Value::kSource, kOpenRc18},
    {2, "\a\nKELVARIX error 2: Open of \"%s\" for writing failed.\n", Value::kDestination,
     kOpenRc18},
    {6, "\a\nKELVARIX error 6: Unable to clear attributes for \"%s\".\n", Value::kDestination,
     "                  KorSetPathInfo rc = %d.\n"},
    {11, "\a\nKELVARIX error 11: KorAllocMem failed.\n", Value::kNone,
     "                   KorAllocMem rc = %d.\n"},
    {12, "\a\nKELVARIX error 12: KorQuery failed for \"%s\".\n", Value::kSource,
     "                   KorQueryFileInfo rc = %d.\n"},
    {13, "\a\nKELVARIX error 13: KorQuery failed for \"%s\".\n", Value::kDestination,
     "                   KorQueryFileInfo rc = %d.\n"},
    {14, "\a\nKELVARIX error 14: Open (READONLY) failed for \"%s\".\n", Value::kDestination,
     "                   KorOpen rc = %d.\n"},
    {15, "\a\nKELVARIX error 15: Read failed for \"%s\".\n", Value::kSource,
     "                   KorRead rc = %d.\n"},
    {16,
     "\a\nKELVARIX error 16: Write failed for \"%s\".  Possibly there is\n"
     "\t\t   insufficient space on the target disk for this file.\n",
     Value::kDestination, "                   KorWrite rc = %d.\n"},
    {17, "\a\nKELVARIX error 17: Close failed for \"%s\".\n", Value::kDestination,
     "                   KorClose rc = %d.\n"},
    {20, "\a\nKELVARIX error 20: Unable to update attributes/timestamp for \"%s\".\n",
     Value::kDestination, "                   KorSetPathInfo rc = %d.\n"},
    {21, "\a\nKELVARIX error 21: VERIFY_COPY failed for \"%s\".\n", Value::kDestination, nullptr},
    {199, "\nKELVARIX:  Desktop has been deleted successfully.\n\n", Value::kNone, nullptr},
    {200, "\nKELVARIX:  Delete of Desktop has been canceled by user.\n", Value::kNone, nullptr},
    {201, "\a\nKELVARIX error 201: KorFindFirst rc = %d.\n", Value::kLastSystemRc, nullptr},
    {202, "\a\nKELVARIX error 202: KorFindFirst found other than \".\" entry.\n", Value::kNone,
     nullptr},
    {203, "\a\nKELVARIX error 203: KorDelete rc = %d.\n", Value::kLastSystemRc, nullptr},
    {204, "\a\nKELVARIX error 204: KorFindNext rc = %d.\n", Value::kLastSystemRc, nullptr},
    {205, "\a\nKELVARIX error 205: KorFindClose rc = %d.\n", Value::kLastSystemRc, nullptr},
    {206, "\a\nKELVARIX error 206: KorDeleteDir rc = %d.\n", Value::kLastSystemRc, nullptr},
    {207, "\a\nKELVARIX error 207: Maximum number (%d) of KorFinds exceeded.\n",
     Value::kMaxFindCalls, nullptr},
    {251, "\a\nKELVARIX error 251: KorQuerySysInfo rc = %d.\n", Value::kLastSystemRc, nullptr},
    {252, "\a\nKELVARIX error 252: Test file KorOpen rc = %d.\n", Value::kLastSystemRc, nullptr},
    {253, "\a\nKELVARIX error 253: Test file KorClose rc = %d.\n", Value::kLastSystemRc, nullptr},
    {254, "\a\nKELVARIX error 254: KorSetCurrentDir rc = %d.\n", Value::kLastSystemRc, nullptr},
};

constexpr Message kNoMessage = {0, "\a\nKELVARIX error %d: There is no message for this number.\n",
                                Value::kCode, nullptr};

const Message& FindMessage(std::uint16_t code) {
  for (const Message& m : kMessages) {
    if (m.code == code) return m;
  }
  return kNoMessage;
}

std::string ValueText(const Context& ctx, const Message& m, const std::string& source,
                      const std::string& destination, std::uint16_t code) {
  switch (m.value) {
    case Value::kSource: return source;
    case Value::kDestination: return destination;
    case Value::kLastSystemRc: return std::to_string(ctx.LastSystemRc);
    case Value::kMaxFindCalls: return std::to_string(ctx.MaxFindCalls);
    case Value::kCode: return std::to_string(code);
    case Value::kNone: break;
  }
  return {};
}

}  // namespace

std::string ComposeLine(const char* lineTemplate, const std::string& value) {
  std::string line(lineTemplate);
  const std::size_t slot = line.find('%');
  if (slot != std::string::npos) line.replace(slot, 2, value);
  return line;
}

void ReportResult(Context& ctx, const std::string& source, const std::string& destination,
                  std::uint16_t code) {
  const Message& m = FindMessage(code);
  const std::string first = ComposeLine(m.firstLine, ValueText(ctx, m, source, destination, code));
  std::string second;
  if (m.secondLine != nullptr) second = ComposeLine(m.secondLine, std::to_string(ctx.LastSystemRc));

  ctx.console.Write(first);
  if (!second.empty()) ctx.console.Write(second);
}

}  // namespace kelvarix
