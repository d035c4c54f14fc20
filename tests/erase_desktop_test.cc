/*
 * Runs the erase job in process against a scripted console and a service layer that can make a
 * chosen call fail, then compares the result code, the exact output, the context and the files
 * left on disk. The job works in a fixed order: boot drive and shell program, version, change into
 * the desktop and on to the drive root, prompt, removal. Expected texts are therefore joined in
 * that order and end where the job stops. The process's current directory and the shell's program
 * are shared state, so tests restore the one and take turns with the other. The closing sweep
 * repeats the whole job once for every service call that can fail.
 */
#include "erase/erase_desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "app/report.h"
#include "core/result_codes.h"
#include "platform/console.h"
#include "platform/fault_services.h"
#include "tests/test_support.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// Printed when the drive argument starts with "0". A drive that is given but is not the running
// one prints nothing at all.
const std::string kNoDrive =
    "\aKELVARIX:  No boot drive was passed.  TARNHUB checking will be skipped.\n";
const std::string kNoVersion =
    "\aKELVARIX:  No Zyl version was passed.  Version checking will be skipped.\n";
const std::string kTesting =
    "\nKELVARIX:  Testing C:\\ZYL\\TARNHUB.EXE to ensure old Quorvane Shell is inactive.\n";
// Printed once the program could be opened and before its handle is closed, so a failing close
// still leaves this line in the output.
const std::string kGood =
    "KELVARIX:  Good.  Quorvane Shell is not active on the target restore drive.\n";
// The outcome of an open refused with code 32. This text stands in place of a report, so
// ReportPending stays false.
const std::string kShellActive =
    "\a\nKELVARIX:  Quorvane Shell is active on the target restore drive.  KELVARIX\n"
    "has been aborted.  See CARVELON documentation for the proper environment to\n"
    "set up before issuing PULMENOR.\n\n";

std::string Prompt(const std::string& desktop) {
  return testing::ExpectedPrompt(desktop);
}

// The saved version comes first and the running one second; swapping the arguments would still
// compile but describe the mismatch the wrong way round.
std::string VersionLines(const std::string& saved, const std::string& running) {
  return "\a\nKELVARIX:  The Zyl version saved at CARVELON time does not match the\n"
         "Zyl version now running at PULMENOR time.  KELVARIX has been aborted.\n"
         "Versions (in internal form):  CARVELON time = " +
         saved +
         "\n"
         "                              PULMENOR time = " +
         running +
         "\n"
         "Note that \"Zyl 20.xx\" internally means \"Zyl 2.xx\" externally.\n";
}

// Takes the answer as ReadAnswer returns it, upper-cased and cut: typing y is quoted as "Y".
std::string ErrorLine(const std::string& answer) {
  return "\n*** ERROR ***   \"" + answer +
         "\" is neither \"YES\" nor \"NO\".  \"NO\" is assumed.\n";
}

// Asked of the machine at run time, so that the matching case works on whatever kernel runs the
// tests.
std::string RunningVersion() {
  return testing::RunningVersionText();
}

// Where the erase tests' files live. On Linux the layer's drive root is the
// test's "drive" directory, so "C:\DESKTOP" and C:\ZYL\TARNHUB.EXE are in
// the test's own tree. On Windows drives are the system's own: the desktop is
// in the test's directory, and the shell's program is the real
// C:\ZYL\TARNHUB.EXE, which the tests of one machine take turns to use
// (ShellDriveTurn) and remove again.
struct ErasePlaces {
  // Members are initialized in the order of their declaration, so root and desktop must stay ahead
  // of the members built from them. The comma expression in the Linux branch creates the drive
  // directory first and then yields its path.
  explicit ErasePlaces(const testing::TempDir& dir)
#if defined(_WIN32)
      : root("C:\\"),
        desktop(dir / "DESKTOP"),
        desktopHost(desktop),
        absent(dir / "NODESK"),
        shellDirectory("C:\\ZYL"){}
#else
      : root((fs::create_directory(dir.path() / "drive"), dir / "drive")),
        desktop("C:\\DESKTOP"),
        desktopHost(root + "/DESKTOP"),
        absent("C:\\NODESK"),
        shellDirectory(root + "/ZYL") {
  }
#endif
        std::string root;   // the host path of the drive's root
  std::string desktop;      // the desktop as the command line gives it
  std::string desktopHost;  // its host path
  std::string absent;       // a desktop that does not exist
  std::string shellDirectory;
};

// The drive root is passed only where the layer maps drives itself; on Windows it is empty and the
// system's drives are used.
std::unique_ptr<testing::HostServices> HostFor(const ErasePlaces& places,
                                               const testing::TempDir& dir) {
  return testing::MakeHost(dir.path().string(), testing::kWindows ? "" : places.root);
}

// The erase job in process.
class EraseDesktopTest : public ::testing::Test {
 protected:
  EraseDesktopTest() : places_(dir_), host_(HostFor(places_, dir_)), services_(*host_) {}
  // Runs while turn_ is still held, so the shell's directory is gone before another test can take
  // the drive. The error_code overload keeps a failed removal from throwing out of a destructor,
  // and a directory that was never made is no error.
  ~EraseDesktopTest() override {
    std::error_code ignored;
    fs::remove_all(places_.shellDirectory, ignored);
  }

  // Two entries at the top and one in the subdirectory: the expected lines and search counts in
  // the tests below rest on this shape.
  void MakeDesktop() {
    fs::create_directories(places_.desktopHost + "/sub");
    WriteFile(places_.desktopHost + "/a", "a");
    WriteFile(places_.desktopHost + "/sub/b", "b");
  }
  // Makes the shell's program; false where the tests may not.
  bool MakeShellProgram() {
    // Failure to create the directory is returned instead of thrown, so the caller can skip the
    // test. A directory that already exists is no failure.
    std::error_code failed;
    fs::create_directories(places_.shellDirectory, failed);
    if (failed) return false;
    WriteFile(places_.shellDirectory + "/TARNHUB.EXE", "program");
    return true;
  }
  // Each call makes a new console and context, so Output() and ctx_ describe the latest run only
  // and may not be used before the first. services_ is kept, so a fault set beforehand applies to
  // the run. An empty desktop means the one of the fixture.
  std::int32_t Erase(const std::string& input, const std::string& bootDrive,
                     const std::string& version, const std::string& desktop = {}) {
    console_ = std::make_unique<StringConsole>(input);
    ctx_ = std::make_unique<Context>(services_, *console_);
    return EraseDesktop(*ctx_, desktop.empty() ? places_.desktop : desktop, bootDrive, version);
  }
  const std::string& Output() const { return console_->output(); }
  bool DesktopExists() const { return fs::exists(places_.desktopHost); }
  const std::string& Desktop() const { return places_.desktop; }

  // The order of the members matters: places_ needs dir_, host_ needs both, and services_ wraps
  // host_. Destruction runs backwards, so the context goes before the console and services it was
  // given, and the turn is released last.
  testing::ShellDriveTurn turn_;
  testing::CurrentDirGuard cwd_;
  TempDir dir_;
  ErasePlaces places_;
  std::unique_ptr<testing::HostServices> host_;
  FaultServices services_;
  std::unique_ptr<StringConsole> console_;
  std::unique_ptr<Context> ctx_;
};

TEST_F(EraseDesktopTest, WithoutDriveAndVersionBothTestsAreSkippedWithANotice) {
  MakeDesktop();
  EXPECT_EQ(Erase("YES\n", "0", "0"), kResultDesktopErased);
  EXPECT_EQ(Output(), kNoDrive + kNoVersion + Prompt(Desktop()) + "Erase -------> " + Desktop() +
                          "\\a\nErase -------> " + Desktop() + "\\sub\\b\nRD ======> " + Desktop() +
                          "\\sub\nRD ======> " + Desktop() + "\n");
  EXPECT_TRUE(ctx_->ReportPending);
  // Per directory, its entries plus three: the desktop holds a and sub, and sub holds b, which
  // makes 9.
  EXPECT_EQ(ctx_->FindCallCount, (2 + 3) + (1 + 3));
  EXPECT_FALSE(DesktopExists());
  // The drive's root, never the desktop.
  EXPECT_TRUE(fs::equivalent(fs::current_path(), fs::path(places_.root)));
  EXPECT_EQ(console_->flushes(), 1);
}

TEST_F(EraseDesktopTest, AnyTextStartingWithZeroMeansNotGiven) {
  MakeDesktop();
  // Only the first character decides, so "0x" is not examined as a drive, nor "0.5" compared as a
  // version.
  EXPECT_EQ(Erase("NO\n", "0x", "0.5"), kResultEraseCanceled);
  EXPECT_EQ(Output(), kNoDrive + kNoVersion + Prompt(Desktop()));
  EXPECT_TRUE(DesktopExists());
}

TEST_F(EraseDesktopTest, ABootDriveOtherThanTheRunningOneSkipsTheShellTestSilently) {
  MakeDesktop();
  // Other letters in either case, an empty text and a byte outside ASCII. An empty drive differs
  // from "0": it gets no notice. Answering n cancels silently, so the same desktop serves every
  // round.
  for (const std::string drive : {"D:", "d", "Z:\\", "", "\xc3"}) {
    EXPECT_EQ(Erase("n\n", drive, "0"), kResultEraseCanceled) << drive;
    EXPECT_EQ(Output(), kNoVersion + Prompt(Desktop())) << drive;
  }
}

TEST_F(EraseDesktopTest, AMissingShellProgramOnTheBootDriveGives252) {
  MakeDesktop();
  // YES is waiting in the input, yet the desktop must survive, because this check ends the job
  // before the prompt.
  EXPECT_EQ(Erase("YES\n", "c:", "0"), kResultShellOpenFailed);
  EXPECT_EQ(Output(), kTesting);
  EXPECT_EQ(ctx_->LastSystemRc, 3);  // not even its directory
  std::error_code failed;
  fs::create_directory(places_.shellDirectory, failed);
  if (failed) GTEST_SKIP() << "cannot make " << places_.shellDirectory << ": " << failed.message();
  // Now the directory exists but the program does not. The result is the same as before; only
  // LastSystemRc tells the two apart, 3 then and 110 now.
  EXPECT_EQ(Erase("YES\n", "C:\\", "0"), kResultShellOpenFailed);
  EXPECT_EQ(ctx_->LastSystemRc, 110);
  EXPECT_TRUE(ctx_->ReportPending);
  EXPECT_TRUE(DesktopExists());
}

TEST_F(EraseDesktopTest, AnIdleShellProgramPassesTheTest) {
  MakeDesktop();
  if (!MakeShellProgram()) GTEST_SKIP() << "cannot make the shell's program on drive C";
  // The bare letter is enough to name the drive, just as "c:" and "C:\" are.
  EXPECT_EQ(Erase("no\n", "C", "0"), kResultEraseCanceled);
  EXPECT_EQ(Output(), kTesting + kGood + kNoVersion + Prompt(Desktop()));
}

TEST_F(EraseDesktopTest, TheVersionMustMatchTheRunningKernelExactly) {
  MakeDesktop();
  const std::string running = RunningVersion();
  // A match is silent: the prompt follows the drive notice directly.
  EXPECT_EQ(Erase("NO\n", "0", running), kResultEraseCanceled);
  EXPECT_EQ(Output(), kNoDrive + Prompt(Desktop()));

  // The versions are compared as text, not as numbers. If the running one were 20.45, the last
  // three cases would be "20.45 " with a blank, "2.45" and "20.4".
  for (const std::string& saved :
       {std::string("20.40"), running + " ", running.substr(0, 1) + running.substr(2),
        running.substr(0, running.size() - 1)}) {
    EXPECT_EQ(Erase("YES\n", "0", saved), kResultVersionChanged) << saved;
    EXPECT_EQ(Output(), kNoDrive + VersionLines(saved, running)) << saved;
    // The mismatch text has already told the user everything, so no report is to follow.
    EXPECT_FALSE(ctx_->ReportPending);
    EXPECT_TRUE(DesktopExists());
  }
}

TEST_F(EraseDesktopTest, AnAbsentDesktopCountsAsErasedWithoutAPromptOrASearch) {
  EXPECT_EQ(Erase("YES\n", "0", "0", places_.absent), kResultDesktopErased);
  EXPECT_EQ(Output(), kNoDrive + kNoVersion + "KELVARIX:  Directory \"" + places_.absent +
                          "\" does not exist.\n"
                          "           It is assumed you have already erased it.\n\n");
  EXPECT_FALSE(ctx_->ReportPending);
  EXPECT_EQ(ctx_->FindCallCount, 0);
  // The answer was ready but not a character was read, which shows that the job returned before
  // the prompt.
  EXPECT_EQ(console_->consumed(), 0u);
}

TEST_F(EraseDesktopTest, AFailedRemovalReturnsItsCode) {
  MakeDesktop();
  // The first delete takes a, the second is sub\b. The code 5 given here has to come back in
  // LastSystemRc, while the job returns its own code for a failed delete.
  services_.FailCall(Service::kDelete, 2, 5);
  EXPECT_EQ(Erase("YES\n", "0", "0"), kResultDeleteFailed);
  EXPECT_EQ(ctx_->LastSystemRc, 5);
  EXPECT_TRUE(ctx_->ReportPending);
}

// Version values that do not fit two digits, and boot-drive values that name
// no drive.
TEST(VersionTextTest, WritesEveryDigitAndPadsToTwo) {
  // Two digits are a minimum, not a limit: 8 becomes 08, while 260 and 123 keep all three digits.
  EXPECT_EQ(VersionText(20, 40), "20.40");
  EXPECT_EQ(VersionText(60, 8), "60.08");
  EXPECT_EQ(VersionText(100, 1), "100.01");
  EXPECT_EQ(VersionText(260, 123), "260.123");
  EXPECT_EQ(VersionText(0, 0), "00.00");
}

// ---- Failures injected where Linux cannot produce them on demand ----

struct PrecheckFailure {
  const char* name;
  Service service;
  // Counted from 1 among the calls of this service alone.
  std::uint32_t call;
  // Injected as the return code of that call and expected back in LastSystemRc.
  KorRc rc;
  std::string bootDrive, version;
  std::int32_t result;
  bool reportPending;
  std::string output;  // before the failure: printed by the job itself
};
// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const PrecheckFailure& c, std::ostream* os) {
  *os << c.name;
}

class EraseDesktopFailureTest : public EraseDesktopTest,
                                public ::testing::WithParamInterface<PrecheckFailure> {};

TEST_P(EraseDesktopFailureTest, EndsWithItsCodeBeforeThePromptAndRemovesNothing) {
  MakeDesktop();
  // Made for every row, also those that pass no drive, so that the injected fault is the only
  // thing that can go wrong.
  if (!MakeShellProgram()) GTEST_SKIP() << "cannot make the shell's program on drive C";
  services_.FailCall(GetParam().service, GetParam().call, GetParam().rc);
  EXPECT_EQ(Erase("YES\n", GetParam().bootDrive, GetParam().version), GetParam().result);
  EXPECT_EQ(ctx_->LastSystemRc, static_cast<std::int32_t>(GetParam().rc));
  // False only for the program in use, which prints its own explanation.
  EXPECT_EQ(ctx_->ReportPending, GetParam().reportPending);
  EXPECT_EQ(Output(), GetParam().output);
  EXPECT_TRUE(DesktopExists());
  // Must hold for the failing close as well: the handle may not stay open because closing it
  // reported an error.
  EXPECT_EQ(services_.HeldHandles(), 0u);
}

// A fault hits the first query in two rows: with "C:" that is the drive's query, and with "0" the
// drive check is skipped, so it is the version's. Opening with 5 is an ordinary failure, 252,
// whereas 32 means in use, 300. Both directory changes return 254 and come before the prompt, so
// neither output contains it.
INSTANTIATE_TEST_SUITE_P(
    Codes, EraseDesktopFailureTest,
    ::testing::Values(PrecheckFailure{"BootDriveQuery", Service::kQuerySysInfo, 1, 87, "C:", "0",
                                      251, true, ""},
                      PrecheckFailure{"VersionQuery", Service::kQuerySysInfo, 1, 87, "0", "60.18",
                                      251, true, kNoDrive},
                      PrecheckFailure{"ShellOpenAccessDenied", Service::kOpen, 1, 5, "C:", "0", 252,
                                      true, kTesting},
                      PrecheckFailure{"ShellClose", Service::kClose, 1, 6, "C:", "0", 253, true,
                                      kTesting + kGood},
                      PrecheckFailure{"ShellInUse", Service::kOpen, 1, 32, "C:", "0", 300, false,
                                      kTesting + kShellActive},
                      PrecheckFailure{"SetCurrentDirToDesktop", Service::kSetCurrentDir, 1, 5, "0",
                                      "0", 254, true, kNoDrive + kNoVersion},
                      PrecheckFailure{"SetCurrentDirToRoot", Service::kSetCurrentDir, 2, 3, "0",
                                      "0", 254, true, kNoDrive + kNoVersion}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- The typed answer ----

struct AnswerCase {
  const char* name;
  std::string input;
  // What ReadAnswer returns, and the text quoted in the error line when it is not understood.
  std::string answer;
  std::size_t consumed;  // characters read from the input
};
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class AnswerTest : public EraseDesktopTest, public ::testing::WithParamInterface<AnswerCase> {};

// Checks the reader alone first and then the whole job with the same input, so a wrong answer can
// be told from a wrong decision.
TEST_P(AnswerTest, TheFirstWordUpperCasedAndCutDecides) {
  StringConsole console(GetParam().input);
  EXPECT_EQ(ReadAnswer(console), GetParam().answer);
  EXPECT_EQ(console.consumed(), GetParam().consumed);

  MakeDesktop();
  const std::string& answer = GetParam().answer;
  const std::int32_t result = Erase(GetParam().input, "0", "0");
  // Cuts off the two notices and the prompt, leaving what the answer itself caused.
  const std::string afterPrompt =
      Output().substr((kNoDrive + kNoVersion).size() + Prompt(Desktop()).size());
  if (answer == "YES") {
    EXPECT_EQ(result, kResultDesktopErased);
    EXPECT_FALSE(DesktopExists());
  } else {
    EXPECT_EQ(result, kResultEraseCanceled);
    EXPECT_TRUE(DesktopExists());
    // NO and N cancel without a word. Everything else, including a lone Y and an empty answer,
    // cancels with the error line.
    EXPECT_EQ(afterPrompt, answer == "NO" || answer == "N" ? "" : ErrorLine(answer));
  }
}

// Reading normally takes the rest of the line: "YES please do it" is 16 characters, 17 with its
// newline, and the NO on the next line stays unread. A word of 25 letters is cut to 20 and reading
// stops right there. An empty line and the end of input both give an empty answer but differ in
// what was consumed, 1 and 0.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(AnswerCase{"MixedCaseWithBlanksAndTabs", " \t yEs \t \n", "YES", 10},
                      AnswerCase{"YesThenMoreWords", "YES please do it\nNO\n", "YES", 17},
                      AnswerCase{"BlankInside", "YE S\n", "YE", 5},
                      AnswerCase{"No", "no\n", "NO", 3}, AnswerCase{"N", "N\n", "N", 2},
                      AnswerCase{"y", "y\n", "Y", 2}, AnswerCase{"EmptyLine", "\n", "", 1},
                      AnswerCase{"TwentyFiveCharacters", "abcdefghijklmnopqrstuvwxy\n",
                                 "ABCDEFGHIJKLMNOPQRST", 20},
                      AnswerCase{"YesAtEndOfInput", "YES", "YES", 3},
                      AnswerCase{"EndOfInputFirst", "", "", 0},
                      AnswerCase{"HighBytesAreNeitherLettersNorBlanks", "y\xe9s\xa0\n",
                                 "Y\xe9S\xa0", 5},
                      AnswerCase{"CarriageReturnEndsTheWord", "YES\r\n", "YES", 5}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kelvarix

namespace kelvarix {
namespace {

// ---- Fault sweep ----

// The tree's paths named by the progress lines that start with `prefix`,
// relative to the desktop (C:\DESKTOP\sub\b gives sub/b).
std::vector<std::string> Named(const std::string& output, const std::string& prefix,
                               const std::string& top) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while ((at = output.find(prefix + top, at)) != std::string::npos) {
    const std::size_t start = at + prefix.size() + top.size();
    std::string name = output.substr(start, output.find('\n', start) - start);
    // Drops the separator left between the desktop and the name; nothing follows the desktop on
    // its own line, so there is nothing to drop.
    if (!name.empty()) name.erase(0, 1);
    std::replace(name.begin(), name.end(), '\\', '/');
    names.push_back(name);
    // Continuing behind the match guarantees progress, so the loop ends.
    at = start;
  }
  return names;
}

// The results allowed when a call of this service fails. It is a set because the outcome of a
// failed attribute change depends on the platform and the user.
std::set<std::int32_t> ResultsOf(Service service) {
  switch (service) {
    case Service::kQuerySysInfo: return {kResultSysInfoFailed};
    case Service::kOpen: return {kResultShellOpenFailed};
    case Service::kClose: return {kResultShellCloseFailed};
    case Service::kSetCurrentDir: return {kResultSetCurrentDirFailed};
    case Service::kFindFirst: return {kResultScanFailed};
    case Service::kFindNext: return {kResultFindNextFailed};
    case Service::kDelete: return {kResultDeleteFailed};
    case Service::kFindClose: return {kResultFindCloseFailed};
    case Service::kDeleteDir: return {kResultDeleteDirFailed};
#if defined(_WIN32)
    // Attribute changes before a removal are not checked: the removal
    // decides, and Windows refuses to delete what is still read-only.
    case Service::kQueryPathInfo:
    case Service::kSetPathInfo:
      return {kResultDesktopErased, kResultDeleteFailed, kResultDeleteDirFailed};
#else
    // A directory left read-only keeps an ordinary user from deleting its
    // entries (203); root deletes them all the same.
    case Service::kQueryPathInfo:
    case Service::kSetPathInfo: return {kResultDesktopErased, kResultDeleteFailed};
#endif
    // A failure in any other service that the job calls must not change its outcome.
    default: return {kResultDesktopErased};
  }
}

// One erase with call `n` of `service` failing (every call from the nth on,
// where `persistent`); false when no fault fired.
bool EraseWithFault(Service service, std::uint32_t n, bool persistent,
                    std::set<std::int32_t>* results) {
  // Different from 5, the code of a real refusal, so LastSystemRc shows whether the injected
  // failure or the host ended the job.
  constexpr KorRc kInjected = 77;
  TempDir dir;
  const ErasePlaces places(dir);
  const std::string& desktop = places.desktopHost;
  fs::create_directories(desktop + "/sub/deeper");
  fs::create_directories(places.shellDirectory);
  WriteFile(places.shellDirectory + "/TARNHUB.EXE", "program");
  for (const char* name : {"a", "ro", "sub/b", "sub/deeper/c"})
    WriteFile(desktop + "/" + name, name);
  // The read-only file and directory give the job attributes to change before removal; otherwise
  // those services might not be exercised.
  testing::SetAttributesOf(desktop + "/ro", kAttrReadOnly);
  testing::SetAttributesOf(desktop + "/sub/deeper", kAttrReadOnly | kAttrDirectory);
  // Taken before the run as the reference for what may be missing afterwards.
  const std::set<std::string> before = testing::TreeContents(desktop);

  testing::CurrentDirGuard cwd;
  const auto host = HostFor(places, dir);
  FaultServices services(*host);
  if (persistent) {
    services.FailFrom(service, n, kInjected);
  } else {
    services.FailCall(service, n, kInjected);
  }
  StringConsole console("YES\n");
  Context ctx(services, console);
  // The real drive and the matching version are passed so that no check is skipped and the query,
  // open and close calls all take place.
  const std::int32_t result = EraseDesktop(ctx, places.desktop, "C:", RunningVersion());
  std::error_code ignored;
  fs::remove_all(places.shellDirectory, ignored);
  // Call n was not reached, so the run was an ordinary erase and its outcome is not examined. The
  // shell's directory has to be removed before this return.
  if (!services.FaultFired()) return false;
  results->insert(result);
  const std::string where = std::string(ServiceName(service)) +
                            (persistent ? " from call " : " call ") + std::to_string(n);

  EXPECT_EQ(ResultsOf(service).count(result), 1u) << where << ": result " << result;
  EXPECT_EQ(services.HeldHandles(), 0u) << where;
  EXPECT_EQ(services.HeldSearches(), 0u) << where;
  // The wrapper's counts and the host's own are both checked, since a close that is made to fail
  // could leave the real handle open.
  EXPECT_EQ(host->OpenFileCount() + host->OpenSearchCount(), 0u) << where;
  EXPECT_TRUE(ctx.ReportPending) << where;
  // A failed attribute change does not end the job. If it ends, a later delete was refused, and
  // the code on record is 5 instead of the injected 77.
  const bool refusedReadOnly =
      service == Service::kQueryPathInfo || service == Service::kSetPathInfo;
  if (result != kResultDesktopErased) {
    // A read-only entry left read-only is refused by the delete itself (5).
    EXPECT_EQ(ctx.LastSystemRc, refusedReadOnly ? 5 : 77) << where;
  }

  // A second console and context keep the report apart from the progress lines, which are still
  // needed below. Only LastSystemRc is carried over.
  StringConsole report;
  Context reportCtx(services, report);
  reportCtx.LastSystemRc = ctx.LastSystemRc;
  ReportResult(reportCtx, "ERASE_DESKTOP", places.desktop, static_cast<std::uint16_t>(result));
  const std::string expectedStart = result == kResultDesktopErased
                                        ? "\nKELVARIX:  Desktop has been deleted"
                                        : "\a\nKELVARIX error " + std::to_string(result) + ": ";
  EXPECT_EQ(report.output().rfind(expectedStart, 0), 0u) << where;

  // The tree: gone after 199; untouched when a check failed before the
  // removal; otherwise exactly what the printed lines say is gone, except
  // the entry whose deletion failed, and every directory above it stays.
  if (result == kResultDesktopErased) {
    EXPECT_FALSE(fs::exists(desktop)) << where;
  } else if (result > kResultTooManyFinds) {
    EXPECT_EQ(testing::TreeContents(desktop), before) << where;
  } else {
    std::set<std::string> expected = before;
    std::vector<std::string> gone = Named(console.output(), "Erase -------> ", places.desktop);
    // A progress line is printed before its call, so the last name is the entry whose deletion
    // failed and which is still there. The same holds for directories below.
    if (result == kResultDeleteFailed) gone.pop_back();
    std::vector<std::string> removed = Named(console.output(), "RD ======> ", places.desktop);
    if (result == kResultDeleteDirFailed) removed.pop_back();
    for (const std::string& name : gone) expected.erase(name);
    for (const std::string& name : removed) {
      for (auto it = expected.begin(); it != expected.end();) {
        // Drops the directory and whatever lies under it: removing sub/deeper also takes
        // sub/deeper/c. The match is a plain prefix, so no sibling in the tree may start with a
        // directory's name. erase returns the next iterator, which keeps the loop valid.
        it = it->rfind(name, 0) == 0 ? expected.erase(it) : std::next(it);
      }
    }
    EXPECT_TRUE(fs::exists(desktop)) << where;
    EXPECT_EQ(testing::TreeContents(desktop), expected) << where;
  }
  return true;
}

// The parameter selects whether one call fails or every call from the nth on.
class EraseFaultSweepTest : public ::testing::TestWithParam<bool> {};

TEST_P(EraseFaultSweepTest, EveryCallOfEveryServiceFailingLeavesADocumentedState) {
  // Held for the whole sweep, because EraseWithFault creates and removes the shell's program
  // without taking a turn itself.
  const testing::ShellDriveTurn turn;
  std::set<std::int32_t> results;
  int runs = 0, faults = 0;
  for (std::size_t s = 0; s < kServiceCount; ++s) {
    // n has no upper limit; the loop ends at the first run in which no fault fired. Each service
    // therefore costs one run more than it has faults, and a service the job does not call costs
    // just that one.
    for (std::uint32_t n = 1;; ++n) {
      ++runs;
      if (!EraseWithFault(static_cast<Service>(s), n, GetParam(), &results)) break;
      ++faults;
    }
  }
  std::set<std::int32_t> expected = {201, 203, 204, 205, 206, 251, 252, 253, 254};
  // A failed attribute change is ignored where the deletions succeed without
  // it: for root on Linux. Windows refuses to remove a directory still
  // read-only (and Wine keeps no read-only bit on a directory at all).
  if (testing::IsRoot() && !testing::kWindows) expected.insert(kResultDesktopErased);
  // Equality works both ways: an unexpected code fails, and so does a listed code that no fault
  // produced, which would mean that a failure path is no longer reached.
  EXPECT_EQ(results, expected);
  std::cout << "[ sweep ] erase job: " << runs << " runs, " << faults << " faults fired\n";
}

// Bool() yields false and true, so the sweep runs twice under readable names.
INSTANTIATE_TEST_SUITE_P(Faults, EraseFaultSweepTest, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "Persistent" : "Single"; });

}  // namespace
}  // namespace kelvarix
