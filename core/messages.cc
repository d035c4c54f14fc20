#include "core/messages.h"

#include <cstddef>

#include "core/result_codes.h"
#include "core/visible_text.h"
#include "platform/slots.h"

namespace kelvarix {

namespace {

// The second lines start under the first line's text: 18 blanks for codes 1,
// 2 and 6, 19 for codes 11 to 17 and 20. Codes that are never reported
// (100, 300, 301) have no row of their own.
constexpr ReportMessage kReportMessages[] = {
    {kResultSourceOpenFailed, "\a\nKELVARIX error 1: Open of \"%s\" for reading failed.\n",
     MessageValue::kSource, "                  KorOpen rc = %d.\n"},
    {kResultDestinationOpenFailed, "\a\nKELVARIX error 2: Open of \"%s\" for writing failed.\n",
     MessageValue::kDestination, "                  KorOpen rc = %d.\n"},
    {kResultClearAttributesFailed, "\a\nKELVARIX error 6: Unable to clear attributes for \"%s\".\n",
     MessageValue::kDestination, "                  KorSetPathInfo rc = %d.\n"},
    {kResultAllocFailed, "\a\nKELVARIX error 11: KorAllocMem failed.\n", MessageValue::kNone,
     "                   KorAllocMem rc = %d.\n"},
    {kResultSourceQueryFailed, "\a\nKELVARIX error 12: KorQuery failed for \"%s\".\n",
     MessageValue::kSource, "                   KorQueryFileInfo rc = %d.\n"},
    {kResultDestinationQueryFailed, "\a\nKELVARIX error 13: KorQuery failed for \"%s\".\n",
     MessageValue::kDestination, "                   KorQueryFileInfo rc = %d.\n"},
    {kResultDestinationProbeFailed, "\a\nKELVARIX error 14: Open (READONLY) failed for \"%s\".\n",
     MessageValue::kDestination, "                   KorOpen rc = %d.\n"},
    {kResultReadFailed, "\a\nKELVARIX error 15: Read failed for \"%s\".\n", MessageValue::kSource,
     "                   KorRead rc = %d.\n"},
    {kResultWriteFailed,
     "\a\nKELVARIX error 16: Write failed for \"%s\".  Possibly there is\n"
     "\t\t   insufficient space on the target disk for this file.\n",
     MessageValue::kDestination, "                   KorWrite rc = %d.\n"},
    {kResultCloseFailed, "\a\nKELVARIX error 17: Close failed for \"%s\".\n",
     MessageValue::kDestination, "                   KorClose rc = %d.\n"},
    {kResultStampFailed,
     "\a\nKELVARIX error 20: Unable to update attributes/timestamp for \"%s\".\n",
     MessageValue::kDestination, "                   KorSetPathInfo rc = %d.\n"},
    {kResultVerifyFailed, "\a\nKELVARIX error 21: VERIFY_COPY failed for \"%s\".\n",
     MessageValue::kDestination, nullptr},
    {kResultDesktopErased, "\nKELVARIX:  Desktop has been deleted successfully.\n\n",
     MessageValue::kNone, nullptr},
    {kResultEraseCanceled, "\nKELVARIX:  Delete of Desktop has been canceled by user.\n",
     MessageValue::kNone, nullptr},
    {kResultScanFailed, "\a\nKELVARIX error 201: KorFindFirst rc = %d.\n",
     MessageValue::kLastSystemRc, nullptr},
    {kResultFirstEntryNotDot,
     "\a\nKELVARIX error 202: KorFindFirst found other than \".\" entry.\n", MessageValue::kNone,
     nullptr},
    {kResultDeleteFailed, "\a\nKELVARIX error 203: KorDelete rc = %d.\n",
     MessageValue::kLastSystemRc, nullptr},
    {kResultFindNextFailed, "\a\nKELVARIX error 204: KorFindNext rc = %d.\n",
     MessageValue::kLastSystemRc, nullptr},
    {kResultFindCloseFailed, "\a\nKELVARIX error 205: KorFindClose rc = %d.\n",
     MessageValue::kLastSystemRc, nullptr},
    {kResultDeleteDirFailed, "\a\nKELVARIX error 206: KorDeleteDir rc = %d.\n",
     MessageValue::kLastSystemRc, nullptr},
    {kResultTooManyFinds, "\a\nKELVARIX error 207: Maximum number (%d) of KorFinds exceeded.\n",
     MessageValue::kMaxFindCalls, nullptr},
    {kResultSysInfoFailed, "\a\nKELVARIX error 251: KorQuerySysInfo rc = %d.\n",
     MessageValue::kLastSystemRc, nullptr},
    {kResultShellOpenFailed, "\a\nKELVARIX error 252: Test file KorOpen rc = %d.\n",
     MessageValue::kLastSystemRc, nullptr},
    {kResultShellCloseFailed, "\a\nKELVARIX error 253: Test file KorClose rc = %d.\n",
     MessageValue::kLastSystemRc, nullptr},
    {kResultSetCurrentDirFailed, "\a\nKELVARIX error 254: KorSetCurrentDir rc = %d.\n",
     MessageValue::kLastSystemRc, nullptr},
};

// The fallback stands outside the table, so its own code 0 is never compared with anything. The
// number shown must come from the caller, as kCode says: code 300 has no row, so looking it up
// yields this message, and composing it with "300" gives "KELVARIX error 300: There is no message
// for this number."
constexpr ReportMessage kNoMessage = {
    0, "\a\nKELVARIX error %d: There is no message for this number.\n", MessageValue::kCode,
    nullptr};

// Each row carries its own key, so the order of the rows need not follow the order of the
// enumerators. The price is that the compiler does not notice an enumerator without a row: a new
// Text needs a row added to the table by hand.
struct TextRow {
  Text text;
  const char* value;
};

// The two notice lines of the usage text say what the host makes of paths
// and exit codes.
constexpr TextRow kTexts[] = {
    {Text::kUsage,
     "\n\aKELVARIX  Version 1.25  -  in-use file copy and desktop erase\n"
#if defined(_WIN32)
     "KELVARIX:  Relative paths are taken from the directory KELVARIX was started in.\n"
     "KELVARIX:  Exit codes keep all their bits: 300 and 301 arrive as they are.\n"
#else
     "KELVARIX:  Drive paths such as C:\\DESKTOP name the host root; host paths work too.\n"
     "KELVARIX:  Exit status keeps 8 bits: 300 arrives as 44 and 301 as 45.\n"
#endif
     "\n"
     "Syntax:    KELVARIX  source  destination  [options]\n"
     "        or\n"
     "           KELVARIX  ERASE_DESKTOP  desktop  bootdrive  ZYL_version\n\n"
     "          options   /A - Clear all attributes on destination file.\n"
     "                    /V - Verify that the file was copied correctly.\n\n"
     "          desktop:    fully-qualified desktop name, e.g., C:\\DESKTOP.\n\n"
     "          bootdrive:  bootdrive at the time CARVELON was done, e.g., C:.\n\n"
     "          ZYL_version:  Zyl version at the time CARVELON was done;\n"
     "                        in internal form, e.g., 20.10 for Zyl 2.1.\n\n"
     "Purpose:  Copies the source file to the destination file by opening the\n"
     "          source in SHARE_DENYNONE fashion.  This allows the copying\n"
     "          of in-use files.  \"KELVARIX  ERASE_DESKTOP  desktop\" erases the\n"
     "          specified Desktop directory tree.  KELVARIX is a 32-bit support\n"
     "          tool intended for use as part of the CARVELON package.\n"},
    {Text::kFindCount, ".......................... KorFind count = %d\n"},
    {Text::kNoBootDrive,
     "\aKELVARIX:  No boot drive was passed.  TARNHUB checking will be skipped.\n"},
    {Text::kTestingShell, "\nKELVARIX:  Testing %s to ensure old Quorvane Shell is inactive.\n"},
    {Text::kShellActive,
     "\a\nKELVARIX:  Quorvane Shell is active on the target restore drive.  KELVARIX\n"
     "has been aborted.  See CARVELON documentation for the proper environment to\n"
     "set up before issuing PULMENOR.\n\n"},
    {Text::kShellInactive,
     "KELVARIX:  Good.  Quorvane Shell is not active on the target restore drive.\n"},
    {Text::kNoVersion,
     "\aKELVARIX:  No Zyl version was passed.  Version checking will be skipped.\n"},
    {Text::kVersionMismatch,
     "\a\nKELVARIX:  The Zyl version saved at CARVELON time does not match the\n"
     "Zyl version now running at PULMENOR time.  KELVARIX has been aborted.\n"},
    {Text::kSavedVersion, "Versions (in internal form):  CARVELON time = %s\n"},
    {Text::kRunningVersion, "                              PULMENOR time = %s\n"},
    {Text::kVersionNote, "Note that \"Zyl 20.xx\" internally means \"Zyl 2.xx\" externally.\n"},
    {Text::kDesktopAbsent, "KELVARIX:  Directory \"%s\" does not exist.\n"},
    {Text::kAssumedErased, "           It is assumed you have already erased it.\n\n"},
    {Text::kPromptStart,
     "\a\nRecovery of the Desktop structure usually works best if the old"
     "\nDesktop directory tree (and all files in it) is erased first."},
    {Text::kPromptTree, "\n\nThe \"%s\" directory tree is about to be deleted."},
    {Text::kPromptOptions,
     "\nYour options are:"
     "\n\n - Enter YES (no abbreviations) to have KELVARIX delete the Desktop."
     "\n\n - Enter NO or N to terminate KELVARIX and PULMENOR.\n"},
    {Text::kNeitherYesNorNo,
     "\n*** ERROR ***   \"%s\" is neither \"YES\" nor \"NO\".  \"NO\" is assumed.\n"},
    {Text::kUnableToScan, "\nKELVARIX:  Unable to scan \"%s\".  Does this directory exist?\n"},
    {Text::kEraseFile, "Erase -------> %s\n"},
    {Text::kRemoveDirectory, "RD ======> %s\n"},
    {Text::kProgress, "kelvarix: %s %s of %s, %s/s, %s left"},
    {Text::kProgressCopy, "copying"},
    {Text::kProgressVerify, "verifying"},
    {Text::kDescription, "kelvarix: %s: %s\n"},
    {Text::kDescriptionAlone, "kelvarix: %s\n"},
    {Text::kVerifyFlushFailed, "the copy could not be flushed to its medium: %s"},
    {Text::kVerifyOutOfMemory, "too little memory to compare the copy with its source"},
    {Text::kVerifyReopenFailed, "the copy could not be opened again to be read back: %s"},
    {Text::kVerifyRewindFailed, "the source could not be read again from its start: %s"},
    {Text::kVerifySourceReadFailed, "the source could not be read again: %s"},
    {Text::kVerifyCopyReadFailed, "the copy could not be read back: %s"},
    {Text::kCopyLengthDiffers, "the copy differs in length from its source"},
    {Text::kCopyDiffers, "the copy differs from its source"},
    {Text::kNotAWalkableDirectory,
     "the listing has no entry of its own: a drive root or a mount point, never emptied"},
    {Text::kTooManySearches, "more than 20000 directory searches"},
    {Text::kDestinationIsTheSource, "the destination is the source itself"},
    {Text::kAttributesLeftOut, "not carried to the copy: %s"},
    {Text::kNotAnOption,
     "kelvarix: \"%s\" was not read as an option, which begins with / or -: did you mean "
     "%s?\n"},
    {Text::kOptionsComeLast,
     "options come after the source and the destination (kelvarix SOURCE DESTINATION /V)"},
    {Text::kKeywordInCapitals,
     "the erase's keyword is ERASE_DESKTOP, in capitals: this was a copy of a file of that name"},
    {Text::kNoDesktop, "nothing was erased: no directory by that name is there"},
    {Text::kDesktopNotADirectory, "nothing was erased: that is not a directory"},
    {Text::kInterruptedPartialCopyDeleted,
     "kelvarix: interrupted; the partial copy %s was deleted\n"},
    {Text::kInterruptedWhileVerifying,
     "kelvarix: interrupted while verifying: the copy %s is complete but not verified, and not "
     "stamped\n"},
    {Text::kInterruptedBeforeTheStamp,
     "kelvarix: interrupted: the copy %s is complete but not stamped\n"},
    {Text::kInterruptedCopyKept, "kelvarix: interrupted; %s was left as it was\n"},
    {Text::kInterruptedErase,
     "kelvarix: interrupted; the last line above names the last entry removed\n"},
};

}  // namespace

// The search costs one pass over a short table and works with codes in any order and with gaps
// between them. The result refers to a static constant, so callers may hold on to it and must not
// free it.
const ReportMessage& ReportMessageFor(std::uint16_t code) {
  for (const ReportMessage& m : kReportMessages) {
    // Both sides compare as int, with `code` between 0 and 65535, so a row with a negative code
    // could never match. An interrupted job's -1, cut to its low 16 bits, arrives as 65535 and
    // falls through to the fallback.
    if (m.code == code) return m;
  }
  return kNoMessage;
}

// Returns the template with its slots still open; texts that take a value go through ComposeLine
// before they are written. The first row with the key wins, so a second row for the same key would
// never be seen.
const char* TextOf(Text text) {
  for (const TextRow& row : kTexts) {
    if (row.text == text) return row.value;
  }
  // Reached only for a Text that has no row. The result is never null, which ComposeLine relies on
  // when it builds a std::string from the pointer.
  return "";
}

// Handles "%s" and "%d" alike, because a number has to arrive already turned into text. No
// printf-style formatting takes place, so a percent sign inside `value`, such as one in a path,
// comes out unchanged.
std::string ComposeLine(const char* lineTemplate, const std::string& value) {
  std::string line(lineTemplate);
  // Only the percent sign is searched for, and the character after it is taken as part of the
  // slot. A template for this overload must therefore hold no other percent sign before its slot.
  const std::size_t slot = line.find('%');
  if (slot != std::string::npos) line.replace(slot, 2, value);
  return line;
}

std::string ComposeLine(const char* lineTemplate, std::initializer_list<std::string> values) {
  return FillSlots(lineTemplate, values);
}

// Where the console is no terminal the value goes in as it is, not copied
// first: the removal's lines hold whole paths, which a deep tree makes long.
std::string ComposeLineFor(const Console& console, const char* lineTemplate,
                           const std::string& value) {
  if (!console.IsATerminal()) return ComposeLine(lineTemplate, value);
  return ComposeLine(lineTemplate, VisibleText(value));
}

}  // namespace kelvarix
