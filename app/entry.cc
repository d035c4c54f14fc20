#include "app/entry.h"

#include "app/hints.h"
#include "app/options.h"
#include "app/report.h"
#include "app/usage.h"
#include "copy/copy_in_use_file.h"
#include "core/messages.h"
#include "core/result_codes.h"
#include "core/visible_text.h"
#include "erase/erase_desktop.h"

namespace kelvarix {

namespace {

// What the erase job gets for a boot drive or a version that the command
// line leaves out.
const std::string kDefaultValue = "0";

std::int32_t RunErase(Context& ctx, const std::vector<std::string>& args) {
  const std::string& bootDrive = args.size() > 3 ? args[3] : kDefaultValue;
  const std::string& version = args.size() > 4 ? args[4] : kDefaultValue;
  const std::int32_t result = EraseDesktop(ctx, args[2], bootDrive, version);
  if (ctx.interrupts.Noted()) return result;
  if (ctx.FindCallCount != 0) ctx.console.Write(FindCountLine(ctx.FindCallCount));
  return result;
}

std::int32_t RunCopy(Context& ctx, const std::vector<std::string>& args) {
  std::string optionText = " ";
  for (std::size_t i = 3; i < args.size(); ++i) {
    optionText += args[i];
    if (i + 1 < args.size()) optionText += ' ';
  }
  std::uint16_t optionFlags = 0;
  ParseOptions(optionText, &optionFlags);
  return CopyInUseFile(ctx, args[1], args[2], optionFlags);
}

// The description of a failure for a person: the one kept with it where the layer
// or the job refused it by a rule of its own (a verification keeps one for
// each way it fails), the host's for the failed call's code, or the
// program's own where no call failed; empty for the results that are no
// failure.
std::string DescriptionOfFailure(const Context& ctx, std::int32_t result) {
  if (!ctx.FailureDescription.empty()) return ctx.FailureDescription;
  switch (result) {
    case kResultFirstEntryNotDot: return TextOf(Text::kNotAWalkableDirectory);
    case kResultTooManyFinds: return TextOf(Text::kTooManySearches);
    case kResultCopied:
    case kResultDesktopErased:
    case kResultEraseCanceled: return {};
    default: break;
  }
  // A write that stored nothing of a chunk has no code: the disk was full.
  if (result == kResultWriteFailed && ctx.LastSystemRc == 0) {
    return ctx.services.DescriptionOf(kErrorDiskFull);
  }
  if (ctx.LastSystemRc == 0) return {};
  return ctx.services.DescriptionOf(static_cast<KorRc>(ctx.LastSystemRc));
}

// On a watching terminal, after the report: why the job failed, in words,
// and the path it concerned. The terminal is written only where it is one,
// so what goes into its lines is always shown as a terminal must show it.
void SayWhy(Context& ctx, std::int32_t result) {
  if (!ctx.terminal.IsATerminal()) return;
  const std::string description = VisibleText(DescriptionOfFailure(ctx, result));
  if (description.empty()) return;
  ctx.console.Flush();  // the report first, where both go to one screen
  ctx.terminal.Say(
      ctx.FailedPath.empty()
          ? ComposeLine(TextOf(Text::kDescriptionAlone), description)
          : ComposeLine(TextOf(Text::kDescription), {description, VisibleText(ctx.FailedPath)}));
}

// On a watching terminal, what an interruption left.
void SayWhatIsLeft(Context& ctx, bool erase) {
  if (!ctx.terminal.IsATerminal()) return;
  if (erase) {
    ctx.terminal.Say(TextOf(Text::kInterruptedErase));
    return;
  }
  Text left = Text::kInterruptedCopyKept;
  if (ctx.CopyDeleted) {
    left = Text::kInterruptedPartialCopyDeleted;
  } else if (ctx.CopyComplete) {
    left = ctx.CopyUnverified ? Text::kInterruptedWhileVerifying : Text::kInterruptedBeforeTheStamp;
  }
  ctx.terminal.Say(ComposeLine(TextOf(left), VisibleText(ctx.FailedPath)));
}

// On a watching terminal, what a copy could not take along from its source
// (an extended attribute that the copy's file system keeps none of, or
// that the user may not set there), whatever the copy's end.
void SayWhatWasLeftOut(Context& ctx, const std::string& destination) {
  if (!ctx.terminal.IsATerminal() || ctx.AttributesLeftOut.empty()) return;
  std::string names;
  for (const AttributeLeftOut& attribute : ctx.AttributesLeftOut) {
    if (!names.empty()) names += ", ";
    names += attribute.name + " (" + ctx.services.DescriptionOf(attribute.code) + ")";
  }
  ctx.console.Flush();
  ctx.terminal.Say(ComposeLine(TextOf(Text::kDescription),
                               {VisibleText(ComposeLine(TextOf(Text::kAttributesLeftOut), names)),
                                VisibleText(destination)}));
}

}  // namespace

std::string FindCountLine(std::uint16_t findCallCount) {
  return ComposeLine(TextOf(Text::kFindCount), std::to_string(findCallCount));
}

std::int32_t RunCommand(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() < 3) {
    ShowUsage(ctx);
    return 0;  // reached only when KorExit is a test's recorder
  }
  const bool erase = args[1] == kEraseKeyword;
  const std::int32_t result = erase ? RunErase(ctx, args) : RunCopy(ctx, args);
  if (ctx.interrupts.Noted()) {
    // Everything printed so far names what the job did; nothing is added
    // to it (a watching person is told on the terminal what is left).
    ctx.console.Flush();
    SayWhatIsLeft(ctx, erase);
    ctx.interrupts.EndByInterruption();
    return result;  // reached only when EndByInterruption is a test's recorder
  }
  if (ctx.ReportPending) {
    ReportResult(ctx, args[1], args[2], static_cast<std::uint16_t>(result & 0xFFFF));
    SayWhy(ctx, result);
  }
  if (!erase) SayWhatWasLeftOut(ctx, args[2]);
  SayWhatWasMeant(ctx, args, erase, result);
  return result;
}

void KelvarixMain(Context& ctx, int argc, const char* const* argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const std::int32_t result = RunCommand(ctx, args);
  ctx.console.Flush();
  ctx.services.KorExit(ExitAction::kProcess, static_cast<std::uint32_t>(result));
}

}  // namespace kelvarix
