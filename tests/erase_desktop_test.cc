// The erase job in process on every platform: the notices for what was not
// passed, the shell program's test and the version's, an absent desktop, a
// failed removal. Where something stops it: erase_desktop_failures_test.cc.
#include "erase/erase_desktop.h"

#include <gtest/gtest.h>

#include "core/result_codes.h"
#include "tests/erase_desktop_fixture.h"
#include "tests/test_support.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;

// Builds the whole text a version mismatch prints, with saved shown exactly as it was passed, so a
// trailing blank in it must appear in the output too.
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

TEST_F(EraseDesktopTest, WithoutDriveAndVersionBothTestsAreSkippedWithANotice) {
  MakeDesktop();
  EXPECT_EQ(Erase("YES\n", "0", "0"), kResultDesktopErased);
  // The order matters: sub\b goes before sub, and the desktop itself goes last, because a
  // directory can be removed only once it is empty.
  EXPECT_EQ(Output(), kNoDrive + kNoVersion + Prompt(Desktop()) + "Erase -------> " + Desktop() +
                          "\\a\nErase -------> " + Desktop() + "\\sub\\b\nRD ======> " + Desktop() +
                          "\\sub\nRD ======> " + Desktop() + "\n");
  // Set after a success as well, so the flag does not mark failure; a version mismatch and an
  // absent desktop leave it false.
  EXPECT_TRUE(ctx_->ReportPending);
  // The desktop lists two entries, a and sub, and sub lists one, b. Each directory takes three
  // calls beyond its entries, so 5 + 4 = 9.
  EXPECT_EQ(ctx_->FindCallCount, (2 + 3) + (1 + 3));
  EXPECT_FALSE(DesktopExists());
  // The drive's root, never the desktop.
  EXPECT_TRUE(fs::equivalent(fs::current_path(), fs::path(places_.root)));
  EXPECT_EQ(console_->flushes(), 1);
}

TEST_F(EraseDesktopTest, AnyTextStartingWithZeroMeansNotGiven) {
  MakeDesktop();
  // The first character alone decides: "0.5" brings the notice for a version not passed, not a
  // mismatch.
  EXPECT_EQ(Erase("NO\n", "0x", "0.5"), kResultEraseCanceled);
  EXPECT_EQ(Output(), kNoDrive + kNoVersion + Prompt(Desktop()));
  EXPECT_TRUE(DesktopExists());
}

TEST_F(EraseDesktopTest, ABootDriveOtherThanTheRunningOneSkipsTheShellTestSilently) {
  MakeDesktop();
  // An empty drive is not the same as one not passed, so kNoDrive is absent for it too. The byte
  // \xc3 is negative where char is signed, which the drive check has to cope with.
  for (const std::string drive : {"D:", "d", "Z:\\", "", "\xc3"}) {
    EXPECT_EQ(Erase("n\n", drive, "0"), kResultEraseCanceled) << drive;
    EXPECT_EQ(Output(), kNoVersion + Prompt(Desktop())) << drive;
  }
}

TEST_F(EraseDesktopTest, AMissingShellProgramOnTheBootDriveGives252) {
  MakeDesktop();
  EXPECT_EQ(Erase("YES\n", "c:", "0"), kResultShellOpenFailed);
  // The run ends before the version notice and the prompt, so the YES does not matter here.
  EXPECT_EQ(Output(), kTesting);
  EXPECT_EQ(ctx_->LastSystemRc, 3);  // not even its directory
  std::error_code failed;
  fs::create_directory(places_.shellDirectory, failed);
  if (failed) GTEST_SKIP() << "cannot make " << places_.shellDirectory << ": " << failed.message();
  EXPECT_EQ(Erase("YES\n", "C:\\", "0"), kResultShellOpenFailed);
  // With the directory present but no program in it the system code changes from 3 to 110, while
  // the job's result stays the same.
  EXPECT_EQ(ctx_->LastSystemRc, 110);
  EXPECT_TRUE(ctx_->ReportPending);
  EXPECT_TRUE(DesktopExists());
}

TEST_F(EraseDesktopTest, AnIdleShellProgramPassesTheTest) {
  MakeDesktop();
  if (!MakeShellProgram()) GTEST_SKIP() << "cannot make the shell's program on drive C";
  EXPECT_EQ(Erase("no\n", "C", "0"), kResultEraseCanceled);
  EXPECT_EQ(Output(), kTesting + kGood + kNoVersion + Prompt(Desktop()));
}

TEST_F(EraseDesktopTest, TheVersionMustMatchTheRunningKernelExactly) {
  MakeDesktop();
  const std::string running = RunningVersion();
  EXPECT_EQ(Erase("NO\n", "0", running), kResultEraseCanceled);
  EXPECT_EQ(Output(), kNoDrive + Prompt(Desktop()));

  // The comparison is of text, not of numbers. Were 60.08 running, the last three values would be
  // "60.08 " with a blank, "6.08" and "60.0", and each must be refused.
  for (const std::string& saved :
       {std::string("20.40"), running + " ", running.substr(0, 1) + running.substr(2),
        running.substr(0, running.size() - 1)}) {
    EXPECT_EQ(Erase("YES\n", "0", saved), kResultVersionChanged) << saved;
    EXPECT_EQ(Output(), kNoDrive + VersionLines(saved, running)) << saved;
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
  // The YES is left unread, which shows that no answer was asked for.
  EXPECT_EQ(console_->consumed(), 0u);
}

TEST_F(EraseDesktopTest, AFailedRemovalReturnsItsCode) {
  MakeDesktop();
  // A full run deletes two files, a and then sub\b, so the second call fails with a already gone.
  services_.FailCall(Service::kDelete, 2, KorRc{5});
  EXPECT_EQ(Erase("YES\n", "0", "0"), kResultDeleteFailed);
  EXPECT_EQ(ctx_->LastSystemRc, 5);
  EXPECT_TRUE(ctx_->ReportPending);
}

// Version values that do not fit two digits, and boot-drive values that name
// no drive.
TEST(VersionTextTest, WritesEveryDigitAndPadsToTwo) {
  // Two digits are a minimum width for each part, not a limit: 8 becomes "08", while 260 and 123
  // keep all their digits.
  EXPECT_EQ(VersionText(20, 40), "20.40");
  EXPECT_EQ(VersionText(60, 8), "60.08");
  EXPECT_EQ(VersionText(100, 1), "100.01");
  EXPECT_EQ(VersionText(260, 123), "260.123");
  EXPECT_EQ(VersionText(0, 0), "00.00");
}

}  // namespace
}  // namespace kelvarix
