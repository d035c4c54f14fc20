#include "erase/erase_desktop.h"

#include "core/characters.h"
#include "core/messages.h"
#include "core/result_codes.h"
#include "erase/remove_tree.h"

namespace kelvarix {

namespace {

constexpr const char* kDriveLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::uint32_t kDriveCount = 26;
// A boot drive or a version whose first character is this is not given.
constexpr char kNotGivenMark = '0';
// A drive root with no drive letter, for a desktop that names no drive
// (relative, rooted, on a network share): the layers take it for the root of
// the start directory's drive; on Linux, like every "X:\", the one drive root.
constexpr const char* kStartDriveRoot = ".:\\";

// The letter of the drive the running system was started from, or 0 when
// the value names no drive.
KorRc BootDriveLetter(Context& ctx, char* letter) {
  std::uint32_t values[2] = {};
  const KorRc rc =
      ctx.services.KorQuerySysInfo(kSysBootDrive, kSysBootDrive, values, sizeof values);
  if (rc != kNoError) return rc;
  const auto position = static_cast<std::uint8_t>((values[0] & 0xFF) - 1);
  *letter = position < kDriveCount ? kDriveLetters[position] : '\0';
  return kNoError;
}

// The desktop shell must not run from the recorded boot drive: its program
// file cannot be opened with deny-read-write while it runs.
std::int32_t TestShell(Context& ctx, const std::string& bootDrive) {
  if (!bootDrive.empty() && bootDrive.front() == kNotGivenMark) {
    ctx.console.Write(TextOf(Text::kNoBootDrive));
    return 0;
  }
  char letter = '\0';
  const KorRc rc = BootDriveLetter(ctx, &letter);
  if (rc != kNoError) return ctx.Failed(rc, kResultSysInfoFailed);
  const char drive = bootDrive.empty() ? '\0' : UpperCase(bootDrive.front());
  if (letter == '\0' || drive != letter) return 0;

  std::string shell = "?:\\ZYL\\TARNHUB.EXE";
  shell.front() = drive;
  ctx.console.Write(ComposeLineFor(ctx.console, TextOf(Text::kTestingShell), shell));
  FileHandle handle{};
  ActionTaken actionTaken = ActionTaken::kNone;
  const KorRc openRc =
      ctx.services.KorOpen(shell, &handle, &actionTaken, 0, 0, OpenAction::kOpenIfExists,
                           OpenMode::Reading(Sharing::kDenyReadWrite), nullptr);
  if (openRc == kErrorSharingViolation) {
    ctx.ReportPending = false;
    ctx.console.Write(TextOf(Text::kShellActive));
    return ctx.Failed(openRc, kResultShellActive);
  }
  if (openRc != kNoError) return ctx.Failed(openRc, kResultShellOpenFailed, shell);
  ctx.console.Write(TextOf(Text::kShellInactive));
  const KorRc closeRc = ctx.services.KorClose(handle);
  return closeRc == kNoError ? 0 : ctx.Failed(closeRc, kResultShellCloseFailed, shell);
}

std::int32_t TestVersion(Context& ctx, const std::string& version) {
  if (!version.empty() && version.front() == kNotGivenMark) {
    ctx.console.Write(TextOf(Text::kNoVersion));
    return 0;
  }
  std::uint32_t values[2] = {};
  const KorRc rc =
      ctx.services.KorQuerySysInfo(kSysVersionMajor, kSysVersionMinor, values, sizeof values);
  if (rc != kNoError) return ctx.Failed(rc, kResultSysInfoFailed);
  const std::string running = VersionText(values[0], values[1]);
  if (running == version) return 0;

  ctx.ReportPending = false;
  ctx.console.Write(TextOf(Text::kVersionMismatch));
  ctx.console.Write(ComposeLineFor(ctx.console, TextOf(Text::kSavedVersion), version));
  ctx.console.Write(ComposeLine(TextOf(Text::kRunningVersion), running));
  ctx.console.Write(TextOf(Text::kVersionNote));
  return kResultVersionChanged;
}

// The root of the desktop's drive: "X:\" when the desktop names drive X;
// its first character alone could be a letter that no drive has ("desk").
std::string DriveRootOf(const std::string& desktop) {
  const char letter = desktop.size() >= 2 && desktop[1] == ':' ? UpperCase(desktop[0]) : '\0';
  if (letter < 'A' || letter > 'Z') return kStartDriveRoot;
  return desktop.substr(0, 1) + ":\\";
}

// An absent desktop counts as erased already. Otherwise the drive's current
// directory ends at its root, so that the desktop is not in use by us.
std::int32_t TestExistence(Context& ctx, const std::string& desktop) {
  KorRc rc = ctx.services.KorSetCurrentDir(desktop);
  if (rc == kErrorPathNotFound) {
    ctx.ReportPending = false;
    ctx.DesktopAbsent = true;
    ctx.console.Write(ComposeLineFor(ctx.console, TextOf(Text::kDesktopAbsent), desktop));
    ctx.console.Write(TextOf(Text::kAssumedErased));
    return kResultDesktopErased;
  }
  if (rc != kNoError) return ctx.Failed(rc, kResultSetCurrentDirFailed, desktop);
  const std::string root = DriveRootOf(desktop);
  rc = ctx.services.KorSetCurrentDir(root);
  return rc == kNoError ? 0 : ctx.Failed(rc, kResultSetCurrentDirFailed, root);
}

void Prompt(Context& ctx, const std::string& desktop) {
  ctx.console.Write(TextOf(Text::kPromptStart));
  ctx.console.Write(ComposeLineFor(ctx.console, TextOf(Text::kPromptTree), desktop));
  ctx.console.Write(TextOf(Text::kPromptOptions));
  // A program driving us through a pipe must see the whole prompt before
  // it answers.
  ctx.console.Flush();
}

std::int32_t Decide(Context& ctx, const std::string& desktop, const std::string& answer) {
  if (answer == "YES") {
    // From here on an interruption lets the entry in hand finish, so that
    // the printed lines name exactly what is gone.
    ctx.interrupts.Defer();
    const std::int32_t result = RemoveTree(ctx, desktop);
    return result == 0 ? kResultDesktopErased : result;
  }
  if (answer != "NO" && answer != "N")
    ctx.console.Write(ComposeLineFor(ctx.console, TextOf(Text::kNeitherYesNorNo), answer));
  return kResultEraseCanceled;
}

}  // namespace

std::string VersionText(std::uint32_t major, std::uint32_t minor) {
  auto twoDigits = [](std::uint32_t value) {
    std::string digits = std::to_string(value);
    if (digits.size() < 2) digits.insert(digits.begin(), '0');
    return digits;
  };
  return twoDigits(major) + "." + twoDigits(minor);
}

std::string ReadAnswer(Console& console) {
  std::string answer;
  bool started = false;
  bool ended = false;
  while (answer.size() < kMaxAnswerLength) {
    const int c = console.ReadChar();
    if (c == '\n' || c == kEndOfInput) break;
    if (ended) continue;
    if (IsWhiteSpace(c)) {
      ended = started;
      continue;
    }
    answer += UpperCase(static_cast<char>(c));
    started = true;
  }
  return answer;
}

// The three texts of the erase's command line, in its order.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::int32_t EraseDesktop(Context& ctx, const std::string& desktop, const std::string& bootDrive,
                          const std::string& version) {
  std::int32_t result = TestShell(ctx, bootDrive);
  if (result == 0) result = TestVersion(ctx, version);
  if (result == 0) result = TestExistence(ctx, desktop);
  if (result != 0) return result;
  Prompt(ctx, desktop);
  return Decide(ctx, desktop, ReadAnswer(ctx.console));
}

}  // namespace kelvarix
