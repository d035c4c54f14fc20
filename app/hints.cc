#include "app/hints.h"

#include "app/entry.h"
#include "core/characters.h"
#include "core/messages.h"
#include "core/result_codes.h"
#include "core/visible_text.h"

namespace kelvarix {

namespace {

std::string UpperCased(std::string text) {
  for (char& c : text) c = UpperCase(c);
  return text;
}

void Say(Context& ctx, Text description, const std::string& path) {
  ctx.terminal.Say(
      ComposeLine(TextOf(Text::kDescription), {TextOf(description), VisibleText(path)}));
}

// Option tokens count only where they begin with "/" or "-": one that
// holds A or V without is passed over, as the options' rules say, and the
// person is asked whether it was meant.
void SayOfOptionsWithoutTheirMark(Context& ctx, const std::vector<std::string>& args) {
  for (std::size_t i = 3; i < args.size(); ++i) {
    std::size_t at = 0;
    while (at <= args[i].size()) {
      std::size_t end = args[i].find(' ', at);
      if (end == std::string::npos) end = args[i].size();
      const std::string token = args[i].substr(at, end - at);
      at = end + 1;
      if (token.empty() || token.front() == '/' || token.front() == '-') continue;
      const std::string upper = UpperCased(token);
      if (upper.find_first_of("AV") == std::string::npos) continue;
      // Built by appending: GCC 12 at -O3 warns falsely of overlapping
      // copies in "/" + a temporary.
      std::string option("/");
      option.append(VisibleText(upper));
      ctx.terminal.Say(ComposeLine(TextOf(Text::kNotAnOption), {VisibleText(token), option}));
    }
  }
}

// A first argument that reads as an option ("/V", "-a") and names no file.
bool OptionsBeforeThePaths(const Context& ctx, const std::string& first, std::int32_t result) {
  if (result != kResultSourceOpenFailed || first.size() < 2) return false;
  const KorRc rc = static_cast<KorRc>(ctx.LastSystemRc);
  if (rc != kErrorOpenFailed && rc != kErrorFileNotFound && rc != kErrorPathNotFound) return false;
  if (first.front() == '-') return true;
  return first.front() == '/' && first.find_first_of("/\\", 1) == std::string::npos;
}

// The erase took its desktop for erased already: whether a file stands
// there, or nothing.
void SayOfTheDesktop(Context& ctx, const std::string& desktop) {
  FileStatus status;
  const bool there = ctx.services.KorQueryPathInfo(desktop, InfoLevel::kStandard, &status,
                                                   kFileStatusLength) == kNoError;
  Say(ctx, there ? Text::kDesktopNotADirectory : Text::kNoDesktop, desktop);
}

}  // namespace

void SayWhatWasMeant(Context& ctx, const std::vector<std::string>& args, bool erase,
                     std::int32_t result) {
  if (!ctx.terminal.IsATerminal()) return;
  ctx.console.Flush();  // what the job printed first, where both go to one screen
  if (erase) {
    if (ctx.DesktopAbsent) SayOfTheDesktop(ctx, args[2]);
    return;
  }
  SayOfOptionsWithoutTheirMark(ctx, args);
  if (UpperCased(args[1]) == kEraseKeyword) {
    Say(ctx, Text::kKeywordInCapitals, args[1]);
  } else if (OptionsBeforeThePaths(ctx, args[1], result)) {
    Say(ctx, Text::kOptionsComeLast, args[1]);
  }
}

}  // namespace kelvarix
