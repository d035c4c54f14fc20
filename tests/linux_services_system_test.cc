// System values and resources through the Linux layer: the boot drive and
// the kernel's version, bad requests refused without writing past the
// buffer, blocks of memory handed out zero-filled and freed only once, and
// searches that keep nothing open once closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/linux_services.h"
#include "tests/linux_services_fixture.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;

// ---- System values and memory ----

TEST_F(LinuxServicesTest, QuerySysInfoGivesTheBootDriveAndTheKernelVersion) {
  std::ifstream release("/proc/sys/kernel/osrelease");
  std::string text;
  ASSERT_TRUE(std::getline(release, text));
  unsigned major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "%u.%u", &major, &minor), 2) << text;

  std::uint32_t bootDrive = 0;
  ASSERT_EQ(services_.KorQuerySysInfo(kSysBootDrive, kSysBootDrive, &bootDrive, 4), kNoError);
  EXPECT_EQ(bootDrive, 3u);
  std::uint32_t version[2] = {};
  ASSERT_EQ(services_.KorQuerySysInfo(kSysVersionMajor, kSysVersionMinor, version, 8), kNoError);
  EXPECT_EQ(version[0], major * 10);
  EXPECT_EQ(version[1], minor);
}

struct SysInfoCase {
  const char* name;
  std::uint32_t first, last, length;
};
void PrintTo(const SysInfoCase& c, std::ostream* os) {
  *os << c.name;
}

class LinuxServicesSysInfoTest : public LinuxServicesTest,
                                 public ::testing::WithParamInterface<SysInfoCase> {};

TEST_P(LinuxServicesSysInfoTest, RefusesABadRequestWithoutWritingPastTheBuffer) {
  const SysInfoCase& c = GetParam();
  constexpr unsigned char kUntouched = 0xA5;
  std::vector<unsigned char> buffer(c.length + 16, kUntouched);
  EXPECT_NE(services_.KorQuerySysInfo(c.first, c.last, buffer.data(), c.length), kNoError);
  for (std::size_t i = c.length; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kUntouched) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layer, LinuxServicesSysInfoTest,
    ::testing::Values(SysInfoCase{"IndexZero", 0, 0, 4}, SysInfoCase{"UnknownIndex", 7, 7, 4},
                      SysInfoCase{"IndexPastTheKnownOnes", 13, 13, 4},
                      SysInfoCase{"LastBeforeFirst", 12, 11, 8},
                      SysInfoCase{"BufferTooShort", 11, 12, 4}, SysInfoCase{"NoBuffer", 5, 5, 0},
                      // 2^30 values need 2^32 bytes: a count that wraps in 32 bits.
                      SysInfoCase{"RangeWhoseByteCountWraps", 5, 5 + (1u << 30) - 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxServicesTest, AllocMemGivesZeroFilledBlocksEvenWhenMemoryIsReused) {
  for (const std::uint32_t size : {16u, 4000u, 1u << 20}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 2; ++round) {
      void* block = nullptr;
      ASSERT_EQ(services_.KorAllocMem(&block, size, MemoryUse::kCommittedReadWrite), kNoError);
      ASSERT_NE(block, nullptr);
      const auto* bytes = static_cast<const unsigned char*>(block);
      EXPECT_TRUE(std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; }));
      // Dirty it, so that a block handed out again from the same memory shows it.
      std::memset(block, 0xA5, size);
      EXPECT_EQ(services_.KorFreeMem(block), kNoError);
    }
  }
}

TEST_F(LinuxServicesTest, FreeMemOfABlockItDoesNotHoldGivesACode) {
  void* block = nullptr;
  ASSERT_EQ(services_.KorAllocMem(&block, 64, MemoryUse::kCommittedReadWrite), kNoError);
  int local = 0;
  EXPECT_NE(services_.KorFreeMem(&local), kNoError);
  EXPECT_NE(services_.KorFreeMem(nullptr), kNoError);
  EXPECT_NE(services_.KorFreeMem(static_cast<char*>(block) + 8), kNoError);
  EXPECT_EQ(services_.KorFreeMem(block), kNoError);
  EXPECT_NE(services_.KorFreeMem(block), kNoError);  // already freed
}

// ---- Searches ----

std::size_t DescriptorCount() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A search, and a hold and the search of what it holds, keep nothing open
// once closed: a thousand of each, started and closed, leave the process
// the descriptors it had.
TEST_F(LinuxServicesTest, ClosedSearchesAndHoldsKeepNoDescriptor) {
  fs::create_directory(start_.path() / "desk");
  const std::string pattern = "desk\\*.*";
  const std::size_t before = DescriptorCount();
  for (int i = 0; i < 1000; ++i) {
    FindEntry entry;
    std::uint32_t count = 1;
    SearchHandle search = kNewSearchHandle;
    ASSERT_EQ(services_.KorFindFirst(pattern, &search, kFindEverything, &entry, kFindBufferLength,
                                     &count, InfoLevel::kStandard),
              kNoError);
    ASSERT_EQ(services_.KorFindClose(search), kNoError);
    SearchHandle hold = kNewSearchHandle;
    ASSERT_EQ(services_.KorHoldDirectory(pattern, &hold), kNoError);
    search = kNewSearchHandle;
    ASSERT_EQ(services_.KorFindFirst(KorPath::Listed(hold, pattern), &search, kFindEverything,
                                     &entry, kFindBufferLength, &count, InfoLevel::kStandard),
              kNoError);
    ASSERT_EQ(services_.KorFindClose(search), kNoError);
    ASSERT_EQ(services_.KorFindClose(hold), kNoError);
  }
  EXPECT_EQ(DescriptorCount(), before);
  EXPECT_EQ(layer_.OpenSearchCount(), 0u);
}

}  // namespace
}  // namespace kelvarix
