// The two jobs against real concurrent processes: a copy whose source or
// destination another process holds, writes or locks, and an erase that a
// running shell program stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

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

// One case: another process holds the copy's source or its destination,
// through the layer (`script` empty: deny-read-write) or as a shell program
// running `script` with FILE standing for the file.
struct HeldFileCase {
  const char* name;
  bool holdsTheSource;
  const char* script;
  std::int32_t result;
  std::int32_t systemRc;  // the code the job keeps for its report
};

class CopySharingTest : public SharingTest, public ::testing::WithParamInterface<HeldFileCase> {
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

TEST_P(CopySharingTest, AHeldFileGivesItsCodeAndNoFileLosesItsContents) {
  const HeldFileCase& c = GetParam();
  const std::string source = c.holdsTheSource ? file_ : std::string(dir_ / "src");
  const std::string destination = c.holdsTheSource ? std::string(dir_ / "dst") : file_;
  if (!c.holdsTheSource) WriteFile(source, "new");
  std::optional<Holder> holder;
  std::optional<ForeignProgram> program;
  if (*c.script == '\0') {
    holder.emplace(file_, OpenMode::Reading(Sharing::kDenyReadWrite));
    ASSERT_TRUE(holder->Holds());
  } else {
    std::string script = c.script;
    script.replace(script.find("FILE"), 4, "'" + file_ + "'");
    program.emplace(script);
    ASSERT_TRUE(program->Ready());
  }

  EXPECT_EQ(Copy(source, destination), c.result);
  EXPECT_EQ(lastSystemRc_, c.systemRc);
  EXPECT_EQ(ReadFile(file_), "original contents");
  if (c.result == kResultCopied) {
    EXPECT_EQ(ReadFile(destination), "original contents");
  } else if (c.holdsTheSource) {
    EXPECT_FALSE(fs::exists(destination));
  }
}

// A program writing a source does not stop its copy; a destination is
// written only when no other program has it open for writing or locked.
INSTANTIATE_TEST_SUITE_P(
    Held, CopySharingTest,
    ::testing::Values(HeldFileCase{"SourceDenyReadWrite", true, "", kResultSourceOpenFailed, 32},
                      HeldFileCase{"SourceBeingWritten", true, "exec 3>>FILE", kResultCopied, 0},
                      HeldFileCase{"SourceUnderAnExclusiveFlock", true, "exec 3<FILE; flock -x 3",
                                   kResultSourceOpenFailed, 32},
                      HeldFileCase{"DestinationBeingWritten", false, "exec 3>>FILE",
                                   kResultDestinationProbeFailed, 32},
                      HeldFileCase{"DestinationUnderASharedFlock", false, "exec 3<FILE; flock -s 3",
                                   kResultDestinationOpenFailed, 32}),
    [](const ::testing::TestParamInfo<HeldFileCase>& info) {
      return std::string(info.param.name);
    });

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
