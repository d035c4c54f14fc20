// The erase job on every platform where something can stop it: a failure
// injected before its prompt, the typed answer (only a first word YES goes
// on), and the fault sweep over every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "app/report.h"
#include "core/result_codes.h"
#include "erase/erase_desktop.h"
#include "platform/console.h"
#include "platform/fault_services.h"
#include "tests/erase_desktop_fixture.h"
#include "tests/test_support.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

std::string ErrorLine(const std::string& answer) {
  return "\n*** ERROR ***   \"" + answer +
         "\" is neither \"YES\" nor \"NO\".  \"NO\" is assumed.\n";
}

// ---- Failures injected where Linux cannot produce them on demand ----

struct PrecheckFailure {
  const char* name;
  Service service;
  std::uint32_t call;
  KorRc rc;
  std::string bootDrive, version;
  std::int32_t result;
  bool reportPending;
  std::string output;  // before the failure: printed by the job itself
};
void PrintTo(const PrecheckFailure& c, std::ostream* os) {
  *os << c.name;
}

class EraseDesktopFailureTest : public EraseDesktopTest,
                                public ::testing::WithParamInterface<PrecheckFailure> {};

TEST_P(EraseDesktopFailureTest, EndsWithItsCodeBeforeThePromptAndRemovesNothing) {
  MakeDesktop();
  if (!MakeShellProgram()) GTEST_SKIP() << "cannot make the shell's program on drive C";
  services_.FailCall(GetParam().service, GetParam().call, GetParam().rc);
  EXPECT_EQ(Erase("YES\n", GetParam().bootDrive, GetParam().version), GetParam().result);
  EXPECT_EQ(ctx_->LastSystemRc, static_cast<std::int32_t>(GetParam().rc));
  EXPECT_EQ(ctx_->ReportPending, GetParam().reportPending);
  EXPECT_EQ(Output(), GetParam().output);
  EXPECT_TRUE(DesktopExists());
  EXPECT_EQ(services_.HeldHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, EraseDesktopFailureTest,
    ::testing::Values(PrecheckFailure{"BootDriveQuery", Service::kQuerySysInfo, 1, KorRc{87},
                                      "C:", "0", 251, true, ""},
                      PrecheckFailure{"VersionQuery", Service::kQuerySysInfo, 1, KorRc{87}, "0",
                                      "60.18", 251, true, kNoDrive},
                      PrecheckFailure{"ShellOpenAccessDenied", Service::kOpen, 1, KorRc{5},
                                      "C:", "0", 252, true, kTesting},
                      PrecheckFailure{"ShellClose", Service::kClose, 1, KorRc{6}, "C:", "0", 253,
                                      true, kTesting + kGood},
                      PrecheckFailure{"ShellInUse", Service::kOpen, 1, KorRc{32}, "C:", "0", 300,
                                      false, kTesting + kShellActive},
                      PrecheckFailure{"SetCurrentDirToDesktop", Service::kSetCurrentDir, 1,
                                      KorRc{5}, "0", "0", 254, true, kNoDrive + kNoVersion},
                      PrecheckFailure{"SetCurrentDirToRoot", Service::kSetCurrentDir, 2, KorRc{3},
                                      "0", "0", 254, true, kNoDrive + kNoVersion}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- The typed answer ----

struct AnswerCase {
  const char* name;
  std::string input;
  std::string answer;
  std::size_t consumed;  // characters read from the input
};
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class AnswerTest : public EraseDesktopTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, TheFirstWordUpperCasedAndCutDecides) {
  StringConsole console(GetParam().input);
  EXPECT_EQ(ReadAnswer(console), GetParam().answer);
  EXPECT_EQ(console.consumed(), GetParam().consumed);

  MakeDesktop();
  const std::string& answer = GetParam().answer;
  const std::int32_t result = Erase(GetParam().input, "0", "0");
  const std::string afterPrompt =
      Output().substr((kNoDrive + kNoVersion).size() + Prompt(Desktop()).size());
  if (answer == "YES") {
    EXPECT_EQ(result, kResultDesktopErased);
    EXPECT_FALSE(DesktopExists());
  } else {
    EXPECT_EQ(result, kResultEraseCanceled);
    EXPECT_TRUE(DesktopExists());
    EXPECT_EQ(afterPrompt, answer == "NO" || answer == "N" ? "" : ErrorLine(answer));
  }
}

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
    if (!name.empty()) name.erase(0, 1);
    std::replace(name.begin(), name.end(), '\\', '/');
    names.push_back(name);
    at = start;
  }
  return names;
}

std::set<std::int32_t> ResultsOf(Service service) {
  switch (service) {
    case Service::kQuerySysInfo: return {kResultSysInfoFailed};
    case Service::kOpen: return {kResultShellOpenFailed};
    case Service::kClose: return {kResultShellCloseFailed};
    case Service::kSetCurrentDir: return {kResultSetCurrentDirFailed};
    case Service::kHoldDirectory:
    case Service::kFindFirst: return {kResultScanFailed};
    case Service::kFindNext: return {kResultFindNextFailed};
    case Service::kDelete: return {kResultDeleteFailed};
    // The last close releases the desktop's hold, once it is gone.
    case Service::kFindClose: return {kResultFindCloseFailed, kResultDesktopErased};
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
    default: return {kResultDesktopErased};
  }
}

// One erase with call `n` of `service` failing (every call from the nth on,
// where `persistent`); false when no fault fired.
bool EraseWithFault(Service service, std::uint32_t n, bool persistent,
                    std::set<std::int32_t>* results) {
  constexpr KorRc kInjected = KorRc{77};
  TempDir dir;
  const ErasePlaces places(dir);
  const std::string& desktop = places.desktopHost;
  fs::create_directories(desktop + "/sub/deeper");
  fs::create_directories(places.shellDirectory);
  WriteFile(places.shellDirectory + "/TARNHUB.EXE", "program");
  for (const char* name : {"a", "ro", "sub/b", "sub/deeper/c"})
    WriteFile(desktop + "/" + name, name);
  testing::SetAttributesOf(desktop + "/ro", kAttrReadOnly);
  testing::SetAttributesOf(desktop + "/sub/deeper", kAttrReadOnly | kAttrDirectory);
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
  const std::int32_t result = EraseDesktop(ctx, places.desktop, "C:", RunningVersion());
  std::error_code ignored;
  fs::remove_all(places.shellDirectory, ignored);
  if (!services.FaultFired()) return false;
  results->insert(result);
  const std::string where = std::string(ServiceName(service)) +
                            (persistent ? " from call " : " call ") + std::to_string(n);

  EXPECT_EQ(ResultsOf(service).count(result), 1u) << where << ": result " << result;
  if (service == Service::kFindClose && result == kResultDesktopErased) {
    EXPECT_EQ(services.Calls(Service::kFindClose), n) << where;
  }
  EXPECT_EQ(services.HeldHandles(), 0u) << where;
  EXPECT_EQ(services.HeldSearches(), 0u) << where;
  EXPECT_EQ(host->OpenFileCount() + host->OpenSearchCount(), 0u) << where;
  EXPECT_TRUE(ctx.ReportPending) << where;
  const bool refusedReadOnly =
      service == Service::kQueryPathInfo || service == Service::kSetPathInfo;
  if (result != kResultDesktopErased) {
    // A read-only entry left read-only is refused by the delete itself (5).
    EXPECT_EQ(ctx.LastSystemRc, refusedReadOnly ? 5 : 77) << where;
  }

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
    if (result == kResultDeleteFailed) gone.pop_back();
    std::vector<std::string> removed = Named(console.output(), "RD ======> ", places.desktop);
    if (result == kResultDeleteDirFailed) removed.pop_back();
    for (const std::string& name : gone) expected.erase(name);
    for (const std::string& name : removed) {
      for (auto it = expected.begin(); it != expected.end();) {
        it = it->rfind(name, 0) == 0 ? expected.erase(it) : std::next(it);
      }
    }
    EXPECT_TRUE(fs::exists(desktop)) << where;
    EXPECT_EQ(testing::TreeContents(desktop), expected) << where;
  }
  return true;
}

class EraseFaultSweepTest : public ::testing::TestWithParam<bool> {};

TEST_P(EraseFaultSweepTest, EveryCallOfEveryServiceFailingLeavesADocumentedState) {
  const testing::ShellDriveTurn turn;
  std::set<std::int32_t> results;
  int runs = 0, faults = 0;
  for (std::size_t s = 0; s < kServiceCount; ++s) {
    for (std::uint32_t n = 1;; ++n) {
      ++runs;
      if (!EraseWithFault(static_cast<Service>(s), n, GetParam(), &results)) break;
      ++faults;
    }
  }
  // A failed confinement is ignored (the walk goes on as without), and so is
  // a failed attribute change where the deletions succeed without it (for
  // root on Linux; Windows refuses to remove a directory still read-only).
  std::set<std::int32_t> expected = {199, 201, 203, 204, 205, 206, 251, 252, 253, 254};
  EXPECT_EQ(results, expected);
  std::cout << "[ sweep ] erase job: " << runs << " runs, " << faults << " faults fired\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, EraseFaultSweepTest, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "Persistent" : "Single"; });

}  // namespace
}  // namespace kelvarix
