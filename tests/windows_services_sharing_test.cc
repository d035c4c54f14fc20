// Sharing through the Windows layer is the system's own: an open meets one
// that another process holds as the table says, a refused replace leaves the
// file as it was, and a copy's source may be renamed and replaced meanwhile.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/windows/windows_services.h"
#include "tests/sharing_modes.h"
#include "tests/test_support.h"
#include "tests/windows_services_fixture.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// ---- Sharing: the system's own ----

using testing::kCompatibility;
using testing::kModes;
using testing::Mode;

class WindowsSharingTest : public WindowsServicesTest,
                           public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WindowsSharingTest, ANewOpenMeetsAnOpenHeldByAnotherProcess) {
  const std::string file = dir_ / "file";
  WriteFile(file, "original contents");
  Holder holder = Holder::Layer(file, kModes[GetParam()].value);
  ASSERT_TRUE(holder.Holds());
  for (std::size_t fresh = 0; fresh < std::size(kModes); ++fresh) {
    const bool refused = kCompatibility[GetParam()][fresh] == 'X';
    EXPECT_EQ(TryOpen(file, kModes[fresh].value), refused ? kErrorSharingViolation : kNoError)
        << kModes[GetParam()].name << " held, " << kModes[fresh].name << " asked";
  }
  holder.Release();
  for (const Mode& mode : kModes) EXPECT_EQ(TryOpen(file, mode.value), kNoError) << mode.name;
  EXPECT_EQ(ReadFile(file), "original contents");
}

INSTANTIATE_TEST_SUITE_P(Table, WindowsSharingTest, ::testing::Range<std::size_t>(0, 6),
                         [](const auto& i) { return std::string(kModes[i.param].name) + "Held"; });

TEST_F(WindowsServicesTest, ARefusedReplaceLeavesTheFileAsItWas) {
  const std::string file = dir_ / "file";
  WriteFile(file, "original contents");
  Holder holder = Holder::Layer(file, kReadDenyNone);
  ASSERT_TRUE(holder.Holds());
  EXPECT_EQ(TryOpen(file, kWriteDenyAll, OpenAction::kCreateOrReplace), kErrorSharingViolation);
  holder.Release();
  EXPECT_EQ(ReadFile(file), "original contents");
}

// Deny-none shares deletion: another program may rename the source away and
// a new version into its place while it is being copied. (Windows refuses a
// single rename over a file that anyone holds open, whatever its sharing.)
TEST_F(WindowsServicesTest, ACopysSourceMayBeRenamedAndReplacedByAnotherProgramMeanwhile) {
  const std::string source = dir_ / "source", replacement = dir_ / "replacement";
  WriteFile(source, "old");
  WriteFile(replacement, "new");
  FileHandle handle{};
  ASSERT_EQ(Open(source, OpenAction::kOpenIfExists, kReadDenyNone, &handle), kNoError);
  EXPECT_TRUE(MoveFileExW(Wide(source).c_str(), Wide(dir_ / "previous").c_str(), 0))
      << GetLastError();
  EXPECT_TRUE(MoveFileExW(Wide(replacement).c_str(), Wide(source).c_str(), 0)) << GetLastError();
  char buffer[8] = {};
  std::uint32_t got = 0;
  EXPECT_EQ(services_.KorRead(handle, buffer, sizeof buffer, &got), kNoError);
  EXPECT_EQ(std::string(buffer, got), "old");  // the copy goes on with what it opened
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  EXPECT_EQ(ReadFile(source), "new");
}

}  // namespace
}  // namespace kelvarix
