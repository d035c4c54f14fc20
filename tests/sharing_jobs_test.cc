// The two jobs against real concurrent processes: a copy whose source or
// destination another process holds, writes or locks, and an erase that a
// running shell program stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/options.h"
#include "copy/copy_in_use_file.h"
#include "core/result_codes.h"
#include "platform/console.h"
#include "tests/sharing_fixture.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::InteractiveProcess;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// ---- The copy job against real concurrent processes ----

class CopySharingTest : public SharingTest {
 protected:
  std::int32_t Copy(const std::string& source, const std::string& destination) {
    StringConsole console;
    Context ctx(services_, console);
    const std::int32_t result = CopyInUseFile(ctx, source, destination, OPT_VERIFY);
    lastSystemRc_ = ctx.LastSystemRc;
    return result;
  }
  std::int32_t lastSystemRc_ = 0;
};

TEST_F(CopySharingTest, ASourceHeldDenyReadWriteGives1With32) {
  Holder holder(file_, OpenMode::Reading(Sharing::kDenyReadWrite));
  ASSERT_TRUE(holder.Holds());
  EXPECT_EQ(Copy(file_, dir_ / "dst"), kResultSourceOpenFailed);
  EXPECT_EQ(lastSystemRc_, 32);
  EXPECT_FALSE(fs::exists(dir_ / "dst"));
}

TEST_F(CopySharingTest, ASourceThatAnotherProgramWritesIsCopied) {
  ForeignProgram writer("exec 3>>'" + file_ + "'");
  ASSERT_TRUE(writer.Ready());
  EXPECT_EQ(Copy(file_, dir_ / "dst"), kResultCopied);
  EXPECT_EQ(ReadFile(dir_ / "dst"), "original contents");
}

TEST_F(CopySharingTest, ADestinationThatAnotherProgramWritesGives14With32) {
  const std::string source = dir_ / "src";
  WriteFile(source, "new");
  ForeignProgram writer("exec 3>>'" + file_ + "'");
  ASSERT_TRUE(writer.Ready());
  EXPECT_EQ(Copy(source, file_), kResultDestinationProbeFailed);
  EXPECT_EQ(lastSystemRc_, 32);
  EXPECT_EQ(ReadFile(file_), "original contents");
}

TEST_F(CopySharingTest, ADestinationUnderASharedFlockGives2With32AndKeepsItsContents) {
  const std::string source = dir_ / "src";
  WriteFile(source, "new");
  ForeignProgram locker("exec 3<'" + file_ + "'; flock -s 3");
  ASSERT_TRUE(locker.Ready());
  EXPECT_EQ(Copy(source, file_), kResultDestinationOpenFailed);
  EXPECT_EQ(lastSystemRc_, 32);
  EXPECT_EQ(ReadFile(file_), "original contents");
}

TEST_F(CopySharingTest, ASourceUnderAnExclusiveFlockGives1With32) {
  ForeignProgram locker("exec 3<'" + file_ + "'; flock -x 3");
  ASSERT_TRUE(locker.Ready());
  EXPECT_EQ(Copy(file_, dir_ / "dst"), kResultSourceOpenFailed);
  EXPECT_EQ(lastSystemRc_, 32);
  EXPECT_FALSE(fs::exists(dir_ / "dst"));
}

// ---- The shell-activity test for real ----

class ShellActivityTest : public ::testing::Test {
 protected:
  ShellActivityTest() {
    fs::create_directories(Drive() + "/ZYL");
    fs::create_directories(Drive() + "/DESKTOP");
    fs::copy_file("/bin/sleep", Shell());
    fs::permissions(Shell(), fs::perms::owner_all);
  }
  std::string Drive() const { return dir_ / "drive"; }
  std::string Shell() const { return Drive() + "/ZYL/TARNHUB.EXE"; }
  testing::ProcessResult Erase() {
    return testing::RunProcess(
        {KELVARIX_ROOTED_BINARY, Drive(), "ERASE_DESKTOP", "C:\\DESKTOP", "C:", "0"}, "NO\n");
  }

  TempDir dir_;
};

const std::string kTestingLine =
    "\nKELVARIX:  Testing C:\\ZYL\\TARNHUB.EXE to ensure old Quorvane Shell is inactive.\n";

TEST_F(ShellActivityTest, ARunningShellAbortsTheEraseWith300) {
  InteractiveProcess shell({Shell(), "60"});
  testing::ProcessResult run;
  for (int i = 0; i < 200 && (run = Erase()).exitStatus != 44; ++i) usleep(10000);
  EXPECT_EQ(run.exitStatus, 44);  // 300 in 8 bits
  EXPECT_EQ(run.output,
            kTestingLine +
                "\a\nKELVARIX:  Quorvane Shell is active on the target restore drive.  KELVARIX\n"
                "has been aborted.  See CARVELON documentation for the proper environment to\n"
                "set up before issuing PULMENOR.\n\n");
  shell.Kill();
  EXPECT_TRUE(fs::exists(Drive() + "/DESKTOP"));
}

TEST_F(ShellActivityTest, AnIdleShellProgramLetsTheEraseGoOn) {
  const testing::ProcessResult run = Erase();
  EXPECT_EQ(run.exitStatus, 200);
  EXPECT_EQ(run.output.rfind(kTestingLine +
                                 "KELVARIX:  Good.  Quorvane Shell is not active on the target "
                                 "restore drive.\n\aKELVARIX:  No Zyl version",
                             0),
            0u);
}

}  // namespace
}  // namespace kelvarix
