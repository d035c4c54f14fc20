// The Windows layer's system values (the boot drive, the version in
// tenths) and the console interruptions it notes.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwctype>

#include "platform/windows/console_interrupts.h"
#include "platform/windows/windows_services.h"
#include "tests/test_support.h"
#include "tests/windows_services_fixture.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;

// ---- System values, interruptions ----

TEST_F(WindowsServicesTest, SystemValuesAreTheBootDriveAndTheVersionInTenths) {
  std::uint32_t values[2] = {};
  // The first and last index are the same, so one value is filled in, values[0].
  ASSERT_EQ(services_.KorQuerySysInfo(kSysBootDrive, kSysBootDrive, values, sizeof values),
            kNoError);
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  // Drives count from 1 for A: a system directory on C: gives 'C' - 'A' + 1 = 3. towupper covers a
  // lowercase drive letter.
  EXPECT_EQ(values[0], static_cast<std::uint32_t>(towupper(system[0]) - L'A' + 1));
  ASSERT_EQ(services_.KorQuerySysInfo(kSysVersionMajor, kSysVersionMinor, values, sizeof values),
            kNoError);
  char text[32];
  // For a system version 6.1 the values are 60 and 10 and the text "60.10"; the padding turns a
  // minor 0 into "00".
  std::snprintf(text, sizeof text, "%02u.%02u", values[0], values[1]);
  EXPECT_EQ(text, testing::RunningVersionText());
  EXPECT_EQ(values[0] % 10, 0u);
  EXPECT_EQ(values[1] % 10, 0u);
}

// HandleEvent is static, yet the instance reports what it noted. The logoff event must come first:
// nothing here resets the note, so after Ctrl+Break a wrongly noted event would not show.
TEST(ConsoleInterruptsTest, CtrlCAndCtrlBreakAreNotedOtherEventsAreNot) {
  ConsoleInterrupts interrupts;
  EXPECT_FALSE(interrupts.Noted());
  EXPECT_FALSE(ConsoleInterrupts::HandleEvent(CTRL_LOGOFF_EVENT));
  EXPECT_FALSE(interrupts.Noted());
  EXPECT_TRUE(ConsoleInterrupts::HandleEvent(CTRL_BREAK_EVENT));
  EXPECT_TRUE(interrupts.Noted());
  // Noted() is already true by now, so only the return value tells that Ctrl+C is handled.
  EXPECT_TRUE(ConsoleInterrupts::HandleEvent(CTRL_C_EVENT));
}

}  // namespace
}  // namespace kelvarix
