// Every text that the program prints, in one place: the usage text, the
// report's message for each result code, the erase job's notices, prompt and
// error line, the tree removal's progress lines and the search count line.
// A text with one "%s" or "%d" is a template: ComposeLine puts one value in
// its place, and the composed line is written verbatim, never used as a
// template again. A line for standard output is composed by ComposeLineFor,
// which puts a name in as the console shows it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/console.h"

namespace kelvarix {

// What the first line of a report's message puts in.
enum class MessageValue { kNone, kSource, kDestination, kLastSystemRc, kMaxFindCalls, kCode };

// The report's message for one result code.
struct ReportMessage {
  std::int32_t code;
  const char* firstLine;
  MessageValue value;
  // Shows LastSystemRc; nullptr when the code has no second line.
  const char* secondLine;
};

// The message of `code` (the low 16 bits of a result code): its own, or the
// one for codes without a message of their own, which shows the code.
const ReportMessage& ReportMessageFor(std::uint16_t code);

// The program's other texts.
enum class Text {
  kUsage,
  kFindCount,  // the directory-search count line, "%d"
  // The erase job.
  kNoBootDrive,
  kTestingShell,  // "%s": the shell's program
  kShellActive,
  kShellInactive,
  kNoVersion,
  kVersionMismatch,
  kSavedVersion,    // "%s": the version given
  kRunningVersion,  // "%s": the running version
  kVersionNote,
  kDesktopAbsent,  // "%s": the desktop
  kAssumedErased,
  kPromptStart,
  kPromptTree,  // "%s": the desktop
  kPromptOptions,
  kNeitherYesNorNo,  // "%s": the answer
  // The tree removal.
  kUnableToScan,     // "%s": the search pattern
  kEraseFile,        // "%s": the file's path
  kRemoveDirectory,  // "%s": the directory's path
  // On standard error, where a person watches.
  kProgress,  // phase, bytes done, total, rate, time left
  kProgressCopy,
  kProgressVerify,
  kDescription,       // "%s: %s": the description of a failure, the path it concerned
  kDescriptionAlone,  // "%s": the description of a failure that concerned no path
  // The description of a failed verification: the step that failed ("%s":
  // the host's description of its code), or what the comparison found.
  kVerifyFlushFailed,  // "%s"
  kVerifyOutOfMemory,
  kVerifyReopenFailed,      // "%s"
  kVerifyRewindFailed,      // "%s"
  kVerifySourceReadFailed,  // "%s"
  kVerifyCopyReadFailed,    // "%s"
  kCopyLengthDiffers,
  kCopyDiffers,
  kNotAWalkableDirectory,
  kTooManySearches,
  kAttributesLeftOut,  // "%s": what a copy could not take along, each with why
  // What a person at a terminal is told of a command line that did what it
  // says but likely not what was meant.
  kNotAnOption,        // "%s", "%s": the token; the option it may have meant
  kOptionsComeLast,    // options given before the source and the destination
  kKeywordInCapitals,  // the erase's keyword in other letters: a copy ran
  kNoDesktop,          // the erase found no directory at the desktop's path
  kDesktopNotADirectory,
  kDestinationIsTheSource,         // the description of a copy onto its own source
  kInterruptedPartialCopyDeleted,  // "%s": the destination
  kInterruptedWhileVerifying,      // "%s": the destination
  kInterruptedBeforeTheStamp,      // "%s": the destination
  kInterruptedCopyKept,            // "%s": the destination
  kInterruptedErase
};

const char* TextOf(Text text);

// Replaces the one "%s" or "%d" in `lineTemplate` with `value`, verbatim; a
// template without one is returned as it is.
std::string ComposeLine(const char* lineTemplate, const std::string& value);
// Replaces the "%s" of `lineTemplate` in turn with `values`, verbatim.
std::string ComposeLine(const char* lineTemplate, std::initializer_list<std::string> values);
// ComposeLine for a line that `console` prints, with `value` (a name, a
// path, a text given from outside) as the console shows it: VisibleText
// where the console is a terminal, else its own bytes, which scripts read.
std::string ComposeLineFor(const Console& console, const char* lineTemplate,
                           const std::string& value);

}  // namespace kelvarix
