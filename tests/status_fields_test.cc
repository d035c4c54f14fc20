/*
 * Checks that instants in seconds turn into the expected packed local date and time, and that
 * unpacking gives the instant back. The expected hours hold only in the fixture's zone, which is
 * set for each test.
 */
#include "platform/linux/status_fields.h"

#include <gtest/gtest.h>

#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

// Runs each test in a zone with daylight saving: UTC would hide its faults.
class FatTimeTest : public ::testing::Test {
 private:
  const testing::LocalZone zone_{"Europe/Berlin"};
};

// 2024-07-15 13:45:30 CEST (UTC+2) is 11:45:30 UTC.
constexpr std::int64_t kSummerInstant = 1721043930;

TEST_F(FatTimeTest, PacksLocalDateAndTime) {
  const PackedTime p = PackLocalTime(kSummerInstant);
  // Years count from 1980, above four bits of month and five of day.
  EXPECT_EQ(p.date, ((2024 - 1980) << 9) | (7 << 5) | 15);
  // Seconds are stored in twos: 30 becomes 15.
  EXPECT_EQ(p.time, (13 << 11) | (45 << 5) | 15);
  EXPECT_EQ(UnpackLocalTime(p), kSummerInstant);
}

TEST_F(FatTimeTest, OddSecondsComeBackOneSecondShort) {
  // Second 31 also packs to 15, which unpacks as 30.
  const PackedTime p = PackLocalTime(kSummerInstant + 1);
  EXPECT_EQ(UnpackLocalTime(p), kSummerInstant);
}

TEST_F(FatTimeTest, WinterTimeRoundTrips) {
  // 2024-01-10 08:00:00 CET (UTC+1).
  const std::int64_t winter = 1704870000;
  const PackedTime p = PackLocalTime(winter);
  EXPECT_EQ(p.time, 8 << 11);
  EXPECT_EQ(UnpackLocalTime(p), winter);
}

TEST_F(FatTimeTest, ClampsToThePackingsRange) {
  const PackedTime early = PackLocalTime(0);  // 1970
  EXPECT_EQ(early.date, (0 << 9) | (1 << 5) | 1);
  EXPECT_EQ(early.time, 0);
  const PackedTime late = PackLocalTime(std::int64_t{5000000000});  // 2128
  // Seven bits of year end at 127, which is 2107.
  EXPECT_EQ(late.date, (127 << 9) | (12 << 5) | 31);
  EXPECT_EQ(late.time, (23 << 11) | (59 << 5) | 29);
}

}  // namespace
}  // namespace kelvarix
