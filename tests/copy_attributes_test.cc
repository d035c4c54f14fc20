// The copy job's attributes on every platform: /A clears them, a read-only
// source gives a read-only copy, a read-only hidden system destination is
// replaced, and an interruption after the destination's were cleared puts
// them back.
#include "core/option_flags.h"
#include "core/result_codes.h"
#include "tests/copy_fixture.h"

namespace kelvarix {
namespace {

using testing::ReadFile;
using testing::WriteFile;

TEST_F(CopyTest, OptionAClearsEveryDosAttributeAndLeavesTheCopyWritable) {
  const std::string source = MakeSource("src", 10, 0444);  // read-only, hidden, system
  ASSERT_EQ(Copy(source, dir_ / "dst", OPT_CLEAR_ATTRIBUTES | OPT_VERIFY), kResultCopied);
  const FileState copy = FileState::Of(dir_ / "dst");
  EXPECT_EQ(Comparable(copy.attributes), 0u) << copy;
#if !defined(_WIN32)
  EXPECT_EQ(copy.dosText, "0x0");
  EXPECT_EQ(copy.mode, 0644u);  // the source's bits, with the owner's write bit
#endif
  EXPECT_TRUE(copy.SameTimes(FileState::Of(source)));
}

// Verified, the copy is flushed before it is read back and once more after
// its stamp, which made it read-only; unverified it is never flushed.
TEST_F(CopyTest, AReadOnlySourceGivesAReadOnlyCopy) {
  const std::string source = MakeSource("src", 10, 0444);
  for (const std::uint16_t options : {std::uint16_t{0}, OPT_VERIFY}) {
    SCOPED_TRACE(options == 0 ? "not verified" : "verified");
    const std::string destination = dir_ / (options == 0 ? "dst" : "verified");
    const std::uint32_t flushesBefore = services_.Calls(Service::kFlush);
    ASSERT_EQ(Copy(source, destination, options), kResultCopied);
    EXPECT_EQ(services_.Calls(Service::kFlush) - flushesBefore, options == 0 ? 0u : 2u);
    const FileState copy = FileState::Of(destination);
    EXPECT_EQ(copy.attributes, kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive) << copy;
#if !defined(_WIN32)
    EXPECT_EQ(copy.mode, 0444u);
    EXPECT_EQ(copy.dosText, "0x27");  // read-only in the record too, where Samba looks
#endif
  }
}

TEST_F(CopyTest, AReadOnlyHiddenSystemDestinationIsReplaced) {
  const std::string source = MakeSource("src", 70000);
  const std::string destination = dir_ / "dst";
  WriteFile(destination, "old contents that are longer than nothing");
  testing::SetAttributesOf(destination, kAttrReadOnly | kAttrHidden | kAttrSystem);

  ASSERT_EQ(Copy(source, destination), kResultCopied);
  const FileState copy = FileState::Of(destination);
  EXPECT_EQ(copy.contents, ReadFile(source));
  EXPECT_EQ(copy.attributes, kAttrHidden | kAttrSystem | kAttrArchive) << copy;
#if !defined(_WIN32)
  EXPECT_EQ(copy.dosText, "0x26");
  EXPECT_EQ(copy.mode, 0640u);
#endif
}

// A signal that comes once the existing destination's attributes are
// cleared, before it is opened for writing: the copy was already noting
// interruptions, stops, and the destination keeps what it had.
TEST_F(CopyTest, AnInterruptionAfterTheAttributesWereClearedPutsThemBack) {
  const std::string source = MakeSource("src", 1000);
  const std::string destination = dir_ / "dst";
  WriteFile(destination, "previous");
  testing::SetAttributesOf(destination, kAttrReadOnly | kAttrHidden);
  const FileState before = FileState::Of(destination);
  testing::TestInterrupts interrupts;
  Context ctx(services_, console_, interrupts);
  int deferralsWhenSignalled = -1;
  // The signal comes as the attributes are being cleared.
  services_.BeforeCall(Service::kSetFileInfo, 1, [&] {
    deferralsWhenSignalled = interrupts.deferrals;
    interrupts.noted = true;
  });
  EXPECT_EQ(CopyInUseFile(ctx, source, destination, 0), kResultInterrupted);
  EXPECT_EQ(deferralsWhenSignalled, 1);
  EXPECT_EQ(services_.Calls(Service::kReopen), 1u);
  const FileState after = FileState::Of(destination);
  EXPECT_TRUE(after.Unchanged(before)) << after << " vs " << before;
  EXPECT_EQ(services_.HeldHandles() + services_.HeldBlocks(), 0u);
}

}  // namespace
}  // namespace kelvarix
