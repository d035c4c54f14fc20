// The copy job on every platform: copies of each size, interruptions at
// each point, the failures the real system produces, and the fault sweep.
// Its attributes: copy_attributes_test.cc.
#include <set>

#include "app/entry.h"
#include "core/option_flags.h"
#include "core/result_codes.h"
#include "tests/copy_fixture.h"

namespace kelvarix {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// ---- Good copies ----

struct SizeCase {
  const char* name;
  std::size_t size;
  std::uint32_t chunkCalls;    // reads of the source = writes of the copy, in chunks
  std::uint32_t verifyPieces;  // reads of each file by the verification
};
void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

class CopySizeTest : public CopyTest, public ::testing::WithParamInterface<SizeCase> {};

// Either way gives the same copy, stamped. In chunks, a file of n bytes
// takes ⌈n / 65,535⌉ + 1 reads and as many writes; where the kernel moves
// the bytes, the chunks only read the end and write nothing (a write of 0).
TEST_P(CopySizeTest, EitherWayGivesTheSameCopyStamped) {
  const std::string source = MakeSource("src", GetParam().size);
  const FileState before = FileState::Of(source);
  for (const CopyMethod method : {CopyMethod::kKernel, CopyMethod::kChunks}) {
    SCOPED_TRACE(NameOf(method));
    const std::string destination = dir_ / (std::string("dst-") + NameOf(method));
    FaultServices services(*host_);
    UseMethod(services, method);
    Context ctx(services, console_);
    ASSERT_EQ(CopyInUseFile(ctx, source, destination, 0), kResultCopied);
    EXPECT_FALSE(ctx.ReportPending);
    EXPECT_EQ(ctx.LastSystemRc, 0);
    const std::uint32_t chunkCalls = KernelCopiesHere(method) ? 1 : GetParam().chunkCalls;
    EXPECT_EQ(services.Calls(Service::kRead), chunkCalls);
    EXPECT_EQ(services.Calls(Service::kWrite), chunkCalls);

    const FileState copy = FileState::Of(destination);
    EXPECT_EQ(copy.contents, before.contents);
    // The source's times as the copy queried them (reading may have moved
    // the source's access time before that, under Wine).
    const FileState after = FileState::Of(source);
    EXPECT_TRUE(copy.SameTimes(after)) << copy << " vs " << after;
    // The source's hidden and system, plus archive.
    EXPECT_EQ(copy.attributes, kAttrHidden | kAttrSystem | kAttrArchive) << copy;
#if !defined(_WIN32)
    EXPECT_EQ(copy.mode, 0640u);
    EXPECT_EQ(copy.dosText, "0x26");
#endif
    EXPECT_TRUE(FileState::Of(source).Unchanged(before));
    EXPECT_EQ(services.HeldHandles() + services.HeldBlocks(), 0u);
  }
}

// The verification reads both files again from their start, half a
// mebibyte of each at a time, until both end together.
TEST_P(CopySizeTest, VerificationReadsBothFilesAgainInPiecesOfHalfAMebibyte) {
  const std::string source = MakeSource("src", GetParam().size);
  UseMethod(services_, CopyMethod::kChunks);
  ASSERT_EQ(Copy(source, dir_ / "dst", OPT_VERIFY), kResultCopied);
  EXPECT_EQ(services_.Calls(Service::kRead), GetParam().chunkCalls + 2 * GetParam().verifyPieces);
  EXPECT_EQ(services_.Calls(Service::kSetFilePtr), 1u);
  EXPECT_EQ(ReadFile(dir_ / "dst"), ReadFile(source));
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopySizeTest,
                         ::testing::Values(SizeCase{"Empty", 0, 1, 1},
                                           SizeCase{"OneChunk", 65535, 2, 2},
                                           SizeCase{"OneChunkAndOneByte", 65536, 3, 2},
                                           SizeCase{"AboutOneMebibyte", 1048577, 18, 4}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- Interruptions ----

struct InterruptPoint {
  const char* name;
  CopyMethod method;
  // The interruption arrives just before this call, where the kernel moves
  // the bytes, and where chunks carry them.
  Moment kernel;
  Moment chunks;
  bool destinationExists;
  // The copy was written whole and closed by then: it stays, unstamped.
  bool whole = false;
};
void PrintTo(const InterruptPoint& c, std::ostream* os) {
  *os << c.name;
}

class CopyInterruptTest : public CopyTest, public ::testing::WithParamInterface<InterruptPoint> {};

// An interrupted copy leaves no destination that could pass for a stamped
// copy: one interrupted while it is written is deleted (the file it
// created or emptied); one written whole, interrupted while it is verified
// or before its stamp, stays as a failed verification leaves it, complete
// but unstamped.
TEST_P(CopyInterruptTest, TheCopyStopsAndIsDeletedUnlessItWasWrittenWhole) {
  const std::string source = MakeSource("src", 300000);
  const FileState sourceBefore = FileState::Of(source);
  const std::string destination = dir_ / "dst";
  if (GetParam().destinationExists) WriteFile(destination, "previous");
  testing::TestInterrupts interrupts;
  Context ctx(services_, console_, interrupts);
  UseMethod(services_, GetParam().method);
  const Moment at = KernelCopiesHere(GetParam().method) ? GetParam().kernel : GetParam().chunks;
  bool arrived = false;
  services_.BeforeCall(at.service, at.call, [&] { arrived = interrupts.noted = true; });

  EXPECT_EQ(CopyInUseFile(ctx, source, destination, OPT_VERIFY), kResultInterrupted);
  EXPECT_TRUE(arrived);
  EXPECT_EQ(interrupts.deferrals, 1);
  if (GetParam().whole) {
    const FileState copy = FileState::Of(destination);
    EXPECT_EQ(copy.contents, sourceBefore.contents);
    EXPECT_FALSE(copy.SameTimes(sourceBefore)) << "stamped";
    EXPECT_EQ(Comparable(copy.attributes), 0u) << "stamped";
  } else {
    EXPECT_FALSE(fs::exists(destination));
  }
  EXPECT_TRUE(FileState::Of(source).Unchanged(sourceBefore));
  EXPECT_EQ(services_.HeldHandles() + services_.HeldBlocks(), 0u);
  EXPECT_EQ(console_.output(), "");
}

// 300,000 bytes: the kernel moves them in one step (its second call finds
// the end), or chunks take 6 reads and 6 writes (5 chunks and the end);
// the verification reads both files in one piece and the end. The last
// block freed is the copy buffer, just before the stamp.
INSTANTIATE_TEST_SUITE_P(
    Points, CopyInterruptTest,
    ::testing::Values(
        InterruptPoint{"WhileCopying",
                       CopyMethod::kKernel,
                       {Service::kCopyRange, 2},
                       {Service::kWrite, 3},
                       false},
        InterruptPoint{"WhileCopyingOverAnExistingFile",
                       CopyMethod::kKernel,
                       {Service::kCopyRange, 2},
                       {Service::kWrite, 3},
                       true},
        InterruptPoint{"WhileCopyingChunks", CopyMethod::kChunks, {}, {Service::kWrite, 3}, false},
        InterruptPoint{"AtTheLastWrite",
                       CopyMethod::kKernel,
                       {Service::kWrite, 1},
                       {Service::kWrite, 6},
                       false},
        InterruptPoint{
            "AtTheLastWriteOfChunks", CopyMethod::kChunks, {}, {Service::kWrite, 6}, false},
        InterruptPoint{"WhileVerifying",
                       CopyMethod::kKernel,
                       {Service::kRead, 3},
                       {Service::kRead, 8},
                       false,
                       true},
        InterruptPoint{"JustBeforeTheStamp",
                       CopyMethod::kKernel,
                       {Service::kFreeMem, 3},
                       {Service::kFreeMem, 3},
                       false,
                       true}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- A verification that fails ----

// Each step of the verification failing in turn, in a verified copy of
// 1,000 bytes onto a new file: the copy ends in 21 with its one report line
// and no system code, as every failed verification does, and a watching
// person is told after the report which step failed, with the host's
// description of its code where it has one; never that the copy differs,
// since nothing was compared.
TEST_F(CopyTest, AFailedVerificationSaysWhichOfItsStepsFailed) {
  const std::string source = MakeSource("src", 1000);
  const std::string destination = dir_ / "dst";
  // The reads that carry the copy: where the kernel moves the bytes, the
  // one that finds the end; else the chunk of data, then the end.
  const std::uint32_t copyReads = KernelCopiesHere(CopyMethod::kKernel) ? 1 : 2;
  const std::string failed = host_->DescriptionOf(kErrorGeneralFailure);
  const std::string denied = host_->DescriptionOf(kErrorAccessDenied);
  struct Case {
    const char* name;
    Moment failing;
    KorRc rc;
    std::string description;
  };
  const Case cases[] = {
      {"the flush",
       {Service::kFlush, 1},
       kErrorGeneralFailure,
       "the copy could not be flushed to its medium: " + failed},
      // The copy's buffer is the first block; the verification's two follow.
      {"the source's piece",
       {Service::kAllocMem, 2},
       kErrorNotEnoughMemory,
       "too little memory to compare the copy with its source"},
      {"the copy's piece",
       {Service::kAllocMem, 3},
       kErrorNotEnoughMemory,
       "too little memory to compare the copy with its source"},
      // The first reopen holds the new copy by a status handle.
      {"the reopen past the cache",
       {Service::kReopen, 2},
       kErrorAccessDenied,
       "the copy could not be opened again to be read back: " + denied},
      {"the rewind of the source",
       {Service::kSetFilePtr, 1},
       kErrorGeneralFailure,
       "the source could not be read again from its start: " + failed},
      // The verification reads the source, then the copy.
      {"a read of the source",
       {Service::kRead, copyReads + 1},
       kErrorGeneralFailure,
       "the source could not be read again: " + failed},
      {"a read of the copy",
       {Service::kRead, copyReads + 2},
       kErrorGeneralFailure,
       "the copy could not be read back: " + failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(destination);
    FaultServices services(*host_);
    services.FailCall(c.failing.service, c.failing.call, c.rc);
    StringConsole console;
    testing::TestInterrupts interrupts;
    TestTerminal watcher;
    Context ctx(services, console, interrupts, watcher);
    EXPECT_EQ(RunCommand(ctx, {"kelvarix", source, destination, "/V"}), kResultVerifyFailed);
    EXPECT_TRUE(services.FaultFired());
    EXPECT_EQ(ctx.LastSystemRc, 0);
    EXPECT_EQ(console.output(),
              "\a\nKELVARIX error 21: VERIFY_COPY failed for \"" + destination + "\".\n");
    EXPECT_EQ(ctx.FailureDescription, c.description);
    EXPECT_EQ(watcher.screen, "kelvarix: " + c.description + ": " + destination + "\n");
    EXPECT_EQ(services.HeldHandles() + services.HeldBlocks(), 0u);
  }
}

// ---- Failures the real system produces ----

struct RealFailure {
  const char* name;
  std::string source;       // relative to the test directory
  std::string destination;  // relative to the test directory
  std::int32_t result;
  std::int32_t lastSystemRc;
};
void PrintTo(const RealFailure& c, std::ostream* os) {
  *os << c.name;
}

class CopyRealFailureTest : public CopyTest, public ::testing::WithParamInterface<RealFailure> {};

TEST_P(CopyRealFailureTest, EndsWithItsCodeAndMessageAndTouchesNothing) {
  MakeSource("src", 1000);
  fs::create_directory(dir_.path() / "adir");
  const std::string source = dir_ / GetParam().source;
  const std::string destination = dir_ / GetParam().destination;
  const FileState sourceBefore = FileState::Of(dir_ / "src");
  const FileState destinationBefore = FileState::Of(destination);

  const std::int32_t result = Copy(source, destination);
  EXPECT_EQ(result, GetParam().result);
  EXPECT_EQ(ctx_.LastSystemRc, GetParam().lastSystemRc);
  EXPECT_TRUE(ctx_.ReportPending);
  EXPECT_TRUE(FileState::Of(destination).Unchanged(destinationBefore));
  EXPECT_TRUE(FileState::Of(dir_ / "src").Unchanged(sourceBefore));
  EXPECT_EQ(services_.HeldHandles() + services_.HeldBlocks(), 0u);

  const std::string rcLine = " rc = " + std::to_string(GetParam().lastSystemRc) + ".\n";
  const std::string report = Report(source, destination, result);
  EXPECT_EQ(report.rfind("\a\nKELVARIX error " + std::to_string(result) + ": ", 0), 0u) << report;
  EXPECT_NE(report.find(result == 1 ? source : destination), std::string::npos);
  EXPECT_EQ(report.substr(report.size() - rcLine.size()), rcLine);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyRealFailureTest,
    ::testing::Values(RealFailure{"MissingSource", "nothing", "dst", 1, 110},
                      RealFailure{"MissingSourceDirectory", "nodir/nothing", "dst", 1, 3},
                      RealFailure{"SourceIsADirectory", "adir", "dst", 1, 5},
                      RealFailure{"MissingDestinationDirectory", "src", "nodir/dst", 14, 3},
                      RealFailure{"DestinationIsADirectory", "src", "adir", 14, 5},
                      RealFailure{"DestinationIsTheSource", "src", "src", 2, 32},
                      RealFailure{"DestinationIsTheSourceSpelledOtherwise", "src", "adir/../src", 2,
                                  32}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- Fault sweep ----

// What each result leaves of the destination. A verified copy's stamp is
// flushed after it is set: where that flush fails (20), the copy holds its
// stamp as far as the system's memory goes, but nothing says the medium does.
enum class Expect { kUntouched, kDeleted, kWrittenUnstamped, kStamped };

Expect DestinationAfter(std::int32_t result, bool flushFailed) {
  switch (result) {
    case kResultReadFailed:
    case kResultWriteFailed:
    case kResultCloseFailed: return Expect::kDeleted;
    case kResultVerifyFailed: return Expect::kWrittenUnstamped;
    case kResultStampFailed: return flushFailed ? Expect::kStamped : Expect::kWrittenUnstamped;
    case kResultCopied: return Expect::kStamped;
    default: return Expect::kUntouched;
  }
}

struct SweepConfig {
  bool verify;
  bool destinationExists;
  bool persistent;  // every call of the service from the Nth on fails
};

class CopySweep {
 public:
  explicit CopySweep(SweepConfig config) : config_(config) {}
  // Whether the faults planned from now on are the flush's.
  void FaultsFlush(bool flush) { failsFlush_ = flush; }

  // Runs the job once with `plan` applied to a fresh fault layer; checks the
  // invariants; returns whether the planned fault fired.
  bool RunOnce(const std::function<void(FaultServices&)>& plan, KorRc injectedRc,
               std::set<std::int32_t>* results) {
    TempDir dir;
    const std::string source = dir / "src", destination = dir / "dst";
    WriteFile(source, testing::PatternBytes(150000, 3));
    // Times of its own, so that a copy that was not stamped never has them
    // by chance (a coarse clock would give both files the same "now").
    testing::SetTimesOf(source, kSourceTimes);
    testing::SetAttributesOf(source, kAttrHidden);
#if !defined(_WIN32)
    // What a copy carries besides its data and its status comes along too.
    testing::SetExtendedAttribute(source, "user.note", "carried");
#endif
    if (config_.destinationExists) {
      WriteFile(destination, "previous");
#if defined(_WIN32)
      testing::SetAttributesOf(destination, kAttrReadOnly | kAttrSystem);
#else
      testing::SetDosAttrib(destination, "0x5");  // read-only stored too, as Samba may
      chmod(destination.c_str(), 0444);
#endif
    }
    const FileState sourceBefore = FileState::Of(source);
    const FileState destinationBefore = FileState::Of(destination);

    const auto host = testing::MakeHost(dir.path().string());
    FaultServices services(*host);
    plan(services);
    StringConsole console;
    Context ctx(services, console);
    const std::int32_t result =
        CopyInUseFile(ctx, source, destination, config_.verify ? OPT_VERIFY : 0);
    if (!services.FaultFired()) return false;
    results->insert(result);
    const std::string where = "result " + std::to_string(result);

    EXPECT_EQ(console.output(), "") << where;
    EXPECT_EQ(services.HeldHandles(), 0u) << where;
    EXPECT_EQ(services.HeldBlocks(), 0u) << where;
    EXPECT_EQ(host->OpenFileCount() + host->HeldBlockCount(), 0u) << where;
    EXPECT_TRUE(FileState::Of(source).Unchanged(sourceBefore)) << where;
    EXPECT_EQ(ctx.ReportPending, result != kResultCopied) << where;
    if (StoresSystemCode(result)) {
      EXPECT_EQ(static_cast<KorRc>(ctx.LastSystemRc), injectedRc) << where;
    } else {
      EXPECT_EQ(ctx.LastSystemRc, 0) << where;
    }
    const bool flushFailed = services.Calls(Service::kFlush) > 0 && failsFlush_;
    CheckDestination(DestinationAfter(result, flushFailed), FileState::Of(destination),
                     destinationBefore, FileState::Of(source), where);
#if !defined(_WIN32)
    if (result == kResultCopied) {
      EXPECT_EQ(testing::ExtendedAttributesOf(destination), testing::ExtendedAttributesOf(source))
          << where;
    }
#endif
    if (result != kResultCopied) {
      StringConsole out;
      Context reportCtx(services, out);
      reportCtx.LastSystemRc = ctx.LastSystemRc;
      ReportResult(reportCtx, source, destination, static_cast<std::uint16_t>(result));
      EXPECT_EQ(out.output().rfind("\a\nKELVARIX error " + std::to_string(result) + ": ", 0), 0u);
    }
    return true;
  }

 private:
  static bool StoresSystemCode(std::int32_t result) {
    return result != kResultCopied && result != kResultVerifyFailed;
  }

  void CheckDestination(Expect expected, const FileState& after, const FileState& before,
                        const FileState& source, const std::string& where) {
    switch (expected) {
      case Expect::kUntouched: EXPECT_TRUE(after.Unchanged(before)) << where; break;
      case Expect::kDeleted: EXPECT_FALSE(after.exists) << where; break;
      case Expect::kWrittenUnstamped:
        EXPECT_EQ(after.contents, source.contents) << where;
        EXPECT_EQ(Comparable(after.attributes), 0u) << where;
#if !defined(_WIN32)
        EXPECT_TRUE(after.dosText.empty() || after.dosText == "0x0") << where;
#endif
        EXPECT_FALSE(after.SameTimes(source)) << where;
        break;
      case Expect::kStamped:
        EXPECT_EQ(after.contents, source.contents) << where;
        EXPECT_EQ(after.attributes, kAttrHidden | kAttrArchive) << where;
#if !defined(_WIN32)
        EXPECT_EQ(after.dosText, "0x22") << where;
#endif
        EXPECT_TRUE(after.SameTimes(source)) << where;
        break;
    }
  }

  SweepConfig config_;
  bool failsFlush_ = false;
};

class CopyFaultSweepTest : public ::testing::TestWithParam<SweepConfig> {};

TEST_P(CopyFaultSweepTest, EveryCallOfEveryServiceFailingLeavesADocumentedState) {
  constexpr KorRc kInjected = KorRc{77};
  CopySweep sweep(GetParam());
  std::set<std::int32_t> results;
  int faults = 0, runs = 0;
  for (std::size_t s = 0; s < kServiceCount; ++s) {
    const auto service = static_cast<Service>(s);
    sweep.FaultsFlush(service == Service::kFlush);
    for (std::uint32_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(ServiceName(service)) + " call " + std::to_string(n));
      ++runs;
      const bool fired = sweep.RunOnce(
          [&](FaultServices& f) {
            if (GetParam().persistent) {
              f.FailFrom(service, n, kInjected);
            } else {
              f.FailCall(service, n, kInjected);
            }
          },
          kInjected, &results);
      if (!fired) break;
      ++faults;
    }
  }
  sweep.FaultsFlush(false);
  for (std::uint32_t n = 1;; ++n) {
    SCOPED_TRACE("short write " + std::to_string(n));
    ++runs;
    if (!sweep.RunOnce([&](FaultServices& f) { f.ShortWrite(n, 0); }, KorRc{0}, &results)) break;
    ++faults;
    ++runs;
    if (sweep.RunOnce([&](FaultServices& f) { f.ShortWrite(n, 100); }, KorRc{0}, &results))
      ++faults;
  }
  std::set<std::int32_t> expected = {1, 2, 11, 12, 14, 15, 16, 17, 20, 100};
  if (GetParam().verify) expected.insert(21);
  if (GetParam().destinationExists) expected.insert({6, 13});
  EXPECT_EQ(results, expected);
  std::cout << "[ sweep ] copy job: " << runs << " runs, " << faults << " faults fired\n";
}

std::vector<SweepConfig> SweepConfigs() {
  std::vector<SweepConfig> configs;
  for (const bool persistent : {false, true}) {
    for (const bool verify : {false, true}) {
      for (const bool exists : {false, true}) configs.push_back({verify, exists, persistent});
    }
  }
  return configs;
}

INSTANTIATE_TEST_SUITE_P(Configs, CopyFaultSweepTest, ::testing::ValuesIn(SweepConfigs()),
                         [](const auto& i) {
                           return std::string(i.param.verify ? "Verify" : "NoVerify") +
                                  (i.param.destinationExists ? "OntoExisting" : "OntoMissing") +
                                  (i.param.persistent ? "Persistent" : "");
                         });

}  // namespace
}  // namespace kelvarix
