// The progress line of a long copy, on a terminal whose clock the test sets.
#include "core/progress.h"

#include <gtest/gtest.h>

#include "platform/terminal.h"

namespace kelvarix {
namespace {

// The second runs from the job's start, before its first phase: a job slow
// to get there shows the line all the sooner.
TEST(ProgressMeterTest, AppearsAfterASecondRedrawsAFewTimesASecondAndIsErasedAtTheEnd) {
  TestTerminal terminal;
  terminal.now = 4800;
  {
    ProgressMeter meter(terminal);
    terminal.now = 5000;
    meter.Begin(Text::kProgressCopy, 4u << 20);
    terminal.now = 5799;
    meter.Advance(1u << 20);
    EXPECT_EQ(terminal.screen, "") << "shown within the job's first second";
    terminal.now = 5800;
    meter.Advance(1u << 20);
    EXPECT_EQ(terminal.screen, "[show]kelvarix: copying 1.0 MiB of 4.0 MiB, 1.2 MiB/s, 3 s left");
    terminal.screen.clear();
    terminal.now = 5900;
    meter.Advance(2u << 20);
    EXPECT_EQ(terminal.screen, "") << "redrawn within a quarter of a second";
    terminal.now = 6000;
    meter.Begin(Text::kProgressVerify, 4u << 20);
    terminal.now = 6500;
    meter.Advance(1u << 20);  // 1 MiB in half a second, 3 MiB to go
    EXPECT_EQ(terminal.screen, "[show]kelvarix: verifying 1.0 MiB of 4.0 MiB, 2.0 MiB/s, 2 s left");
    terminal.screen.clear();
  }
  EXPECT_EQ(terminal.screen, "[erase]");
}

TEST(ProgressMeterTest, NothingWhereNobodyWatchesAndNoEraseForALineNeverShown) {
  for (const bool isATerminal : {false, true}) {
    TestTerminal terminal;
    terminal.isATerminal = isATerminal;
    {
      ProgressMeter meter(terminal);
      meter.Begin(Text::kProgressCopy, 100);
      terminal.now = isATerminal ? 999 : 60000;
      meter.Advance(50);
      meter.Finish();
    }
    EXPECT_EQ(terminal.screen, "") << (isATerminal ? "a short job" : "nobody watching");
  }
}

// A source that grew past the size it had: the total follows what is done.
TEST(ProgressMeterTest, ASourceThatGrewShowsWhatIsDoneAsTheTotal) {
  TestTerminal terminal;
  ProgressMeter meter(terminal);
  meter.Begin(Text::kProgressCopy, 1024);
  terminal.now = 2000;
  meter.Advance(4096);
  EXPECT_EQ(terminal.screen, "[show]kelvarix: copying 4.0 KiB of 4.0 KiB, 2.0 KiB/s, 0 s left");
}

// A hole of an exabyte, passed in one step, then data still to come: the
// rate is the bytes done over the time taken.
TEST(ProgressMeterTest, AnExabytePassedAtOnceGivesItsTrueRate) {
  TestTerminal terminal;
  ProgressMeter meter(terminal);
  meter.Begin(Text::kProgressCopy, (std::uint64_t{1} << 60) + (std::uint64_t{1} << 40));
  terminal.now = 2000;
  meter.Advance(std::uint64_t{1} << 60);
  EXPECT_EQ(terminal.screen,
            "[show]kelvarix: copying 1048576.0 TiB of 1048577.0 TiB, 524288.0 TiB/s, 1 s left");
}

TEST(ProgressTextTest, BytesAndDurationsAsAPersonReadsThem) {
  const std::pair<std::uint64_t, const char*> bytes[] = {{0, "0 B"},
                                                         {1023, "1023 B"},
                                                         {1024, "1.0 KiB"},
                                                         {1536, "1.5 KiB"},
                                                         {1u << 20, "1.0 MiB"},
                                                         {std::uint64_t{5} << 30, "5.0 GiB"},
                                                         {std::uint64_t{3} << 40, "3.0 TiB"},
                                                         {std::uint64_t{5000} << 40, "5000.0 TiB"}};
  for (const auto& [value, text] : bytes) EXPECT_EQ(BytesText(value), text) << value;
  const std::pair<std::uint64_t, const char*> durations[] = {
      {0, "0 s"}, {59, "59 s"}, {60, "1 min 0 s"}, {125, "2 min 5 s"}, {3725, "1 h 2 min"}};
  for (const auto& [value, text] : durations) EXPECT_EQ(DurationText(value), text) << value;
}

}  // namespace
}  // namespace kelvarix
