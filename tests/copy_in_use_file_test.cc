#include "copy/copy_in_use_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "app/options.h"
#include "app/report.h"
#include "core/result_codes.h"
#include "platform/console.h"
#include "platform/fault_services.h"
#include "platform/linux/linux_services.h"
#include "tests/test_support.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::DosAttrib;
using testing::ReadFile;
using testing::SetDosAttrib;
using testing::TempDir;
using testing::WriteFile;

// What a test can see of a file.
struct FileState {
  bool exists = false;
  std::string contents;
  mode_t mode = 0;
  std::string dosAttrib;
  timespec accessed{}, modified{};

  static FileState Of(const std::string& path) {
    FileState s;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    if (S_ISREG(st.st_mode)) s.contents = ReadFile(path);
    s.mode = st.st_mode & 07777;
    s.dosAttrib = DosAttrib(path);
    s.accessed = st.st_atim;
    s.modified = st.st_mtim;
    return s;
  }
  bool SameTimes(const FileState& o) const {
    return accessed.tv_sec == o.accessed.tv_sec && accessed.tv_nsec == o.accessed.tv_nsec &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
  bool operator==(const FileState& o) const {
    return exists == o.exists && contents == o.contents && mode == o.mode &&
           dosAttrib == o.dosAttrib && (!exists || SameTimes(o));
  }
};

std::ostream& operator<<(std::ostream& os, const FileState& s) {
  if (!s.exists) return os << "(missing)";
  return os << s.contents.size() << " bytes, mode " << std::oct << s.mode << std::dec
            << ", DOSATTRIB '" << s.dosAttrib << "', mtime " << s.modified.tv_sec << "."
            << s.modified.tv_nsec;
}

void SetTimes(const std::string& path, timespec accessed, timespec modified) {
  const timespec times[2] = {accessed, modified};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// One copy job over the real file system, with the fault layer in between.
class CopyTest : public ::testing::Test {
 protected:
  CopyTest() : host_(dir_.path(), dir_.path()), services_(host_), ctx_(services_, console_) {}

  std::int32_t Copy(const std::string& source, const std::string& destination,
                    std::uint16_t options = 0) {
    return CopyInUseFile(ctx_, source, destination, options);
  }
  std::string Report(const std::string& source, const std::string& destination,
                     std::int32_t result) {
    StringConsole out;
    Context reportCtx(services_, out);
    reportCtx.LastSystemRc = ctx_.LastSystemRc;
    ReportResult(reportCtx, source, destination, static_cast<std::uint16_t>(result));
    return out.output();
  }
  // A source with a distinctive mode, times and DOS attributes.
  std::string MakeSource(const std::string& name, std::size_t size, mode_t mode = 0640) {
    const std::string path = dir_ / name;
    WriteFile(path, testing::PatternBytes(size, 7));
    SetDosAttrib(path, "0x6");  // hidden, system
    chmod(path.c_str(), mode);
    SetTimes(path, {1600000001, 123456789}, {1500000003, 987654321});
    return path;
  }

  TempDir dir_;
  LinuxServices host_;
  FaultServices services_;
  StringConsole console_;
  Context ctx_;
};

// ---- Good copies ----

struct SizeCase {
  const char* name;
  std::size_t size;
  std::uint32_t chunkCalls;  // reads of the source = writes of the copy
};
void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

class CopySizeTest : public CopyTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(CopySizeTest, CopiesContentsInChunksAndStampsTheCopy) {
  const std::string source = MakeSource("src", GetParam().size);
  const FileState before = FileState::Of(source);
  const std::string destination = dir_ / "dst";

  ASSERT_EQ(Copy(source, destination), kResultCopied);
  EXPECT_FALSE(ctx_.ReportPending);
  EXPECT_EQ(ctx_.LastSystemRc, 0);
  EXPECT_EQ(services_.Calls(Service::kRead), GetParam().chunkCalls);
  EXPECT_EQ(services_.Calls(Service::kWrite), GetParam().chunkCalls);

  const FileState copy = FileState::Of(destination);
  EXPECT_EQ(copy.contents, before.contents);
  EXPECT_TRUE(copy.SameTimes(before)) << copy << " vs " << before;
  EXPECT_EQ(copy.mode, 0640u);
  EXPECT_EQ(copy.dosAttrib, "0x26");         // the source's hidden and system, plus archive
  EXPECT_EQ(FileState::Of(source), before);  // read without touching even its access time
  EXPECT_EQ(services_.HeldHandles() + services_.HeldBlocks(), 0u);
}

TEST_P(CopySizeTest, VerificationReadsBothFilesAgainInChunks) {
  const std::string source = MakeSource("src", GetParam().size);
  ASSERT_EQ(Copy(source, dir_ / "dst", OPT_VERIFY), kResultCopied);
  EXPECT_EQ(services_.Calls(Service::kRead), 3 * GetParam().chunkCalls);
  EXPECT_EQ(services_.Calls(Service::kSetFilePtr), 1u);
  EXPECT_EQ(ReadFile(dir_ / "dst"), ReadFile(source));
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopySizeTest,
                         ::testing::Values(SizeCase{"Empty", 0, 1}, SizeCase{"OneChunk", 65535, 2},
                                           SizeCase{"OneChunkAndOneByte", 65536, 3},
                                           SizeCase{"AboutOneMebibyte", 1048577, 18}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(CopyTest, OptionAClearsEveryDosAttributeAndLeavesTheCopyWritable) {
  const std::string source = MakeSource("src", 10, 0444);  // read-only, hidden, system
  ASSERT_EQ(Copy(source, dir_ / "dst", OPT_CLEAR_ATTRIBUTES | OPT_VERIFY), kResultCopied);
  const FileState copy = FileState::Of(dir_ / "dst");
  EXPECT_EQ(copy.dosAttrib, "");
  EXPECT_EQ(copy.mode, 0644u);  // the source's bits, with the owner's write bit
  EXPECT_TRUE(copy.SameTimes(FileState::Of(source)));
}

TEST_F(CopyTest, AReadOnlySourceGivesAReadOnlyCopy) {
  const std::string source = MakeSource("src", 10, 0444);
  ASSERT_EQ(Copy(source, dir_ / "dst"), kResultCopied);
  EXPECT_EQ(FileState::Of(dir_ / "dst").mode, 0444u);
  EXPECT_EQ(DosAttrib(dir_ / "dst"), "0x26");
}

TEST_F(CopyTest, AReadOnlyHiddenSystemDestinationIsReplaced) {
  const std::string source = MakeSource("src", 70000);
  const std::string destination = dir_ / "dst";
  WriteFile(destination, "old contents that are longer than nothing");
  SetDosAttrib(destination, "0x7");
  chmod(destination.c_str(), 0444);

  ASSERT_EQ(Copy(source, destination), kResultCopied);
  const FileState copy = FileState::Of(destination);
  EXPECT_EQ(copy.contents, ReadFile(source));
  EXPECT_EQ(copy.dosAttrib, "0x26");
  EXPECT_EQ(copy.mode, 0640u);
}

TEST_F(CopyTest, SetIdBitsAreNotGivenToACopyOfAnotherOwner) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to own a file by another user";
  const std::string source = MakeSource("src", 10, 04755);
  ASSERT_EQ(chown(source.c_str(), 12345, 12345), 0);
  ASSERT_EQ(Copy(source, dir_ / "dst"), kResultCopied);
  EXPECT_EQ(FileState::Of(dir_ / "dst").mode, 0755u);
}

TEST_F(CopyTest, DrivePathsAndRelativePathsNameFilesUnderTheirRoots) {
  fs::create_directory(dir_.path() / "SAVE");
  MakeSource("B.INI", 100);
  // The layer's drive root and start directory are both the test directory.
  ASSERT_EQ(Copy("C:\\B.INI", "d:\\SAVE\\B.INI"), kResultCopied);
  ASSERT_EQ(Copy("SAVE/B.INI", "copy.ini"), kResultCopied);
  EXPECT_EQ(ReadFile(dir_ / "copy.ini"), ReadFile(dir_ / "B.INI"));
}

// A copy of a private file must not be readable by others while it is being
// written, nor after a copy that was never stamped.
TEST_F(CopyTest, ANewCopyIsOwnerOnlyUntilItIsStamped) {
  const std::string source = MakeSource("src", 200000, 0600);
  const std::string destination = dir_ / "dst";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // others may reach the files
  mode_t modeWhileWritten = 0;
  int otherUserOpen = -1;
  services_.BeforeCall(Service::kWrite, 2, [&] {
    modeWhileWritten = FileState::Of(destination).mode;
    if (testing::IsRoot()) otherUserOpen = testing::OpenErrorAsNobody(destination);
  });
  ASSERT_EQ(Copy(source, destination), kResultCopied);
  EXPECT_EQ(modeWhileWritten & 077, 0u) << std::oct << modeWhileWritten;
  if (testing::IsRoot()) {
    EXPECT_EQ(otherUserOpen, EACCES);
  }
  EXPECT_EQ(FileState::Of(destination).mode, 0600u);
}

TEST_F(CopyTest, ACopyOfAPublicFileGetsItsBitsWithTheStamp) {
  const std::string source = MakeSource("src", 10, 0644);
  ASSERT_EQ(Copy(source, dir_ / "dst"), kResultCopied);
  EXPECT_EQ(FileState::Of(dir_ / "dst").mode, 0644u);
}

// Replacing a file that the user may write but does not own: nothing in the
// clearing of its attributes needs ownership when nothing there changes, so
// the contents are replaced; only the stamp (times, bits) is refused.
TEST_F(CopyTest, AWritableFileOfAnotherOwnerIsReplacedAndOnlyTheStampIsRefused) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to own a file that another user writes";
  const std::string source = MakeSource("src", 100000, 0644);
  const std::string destination = dir_ / "dst";
  WriteFile(destination, "root's old contents");
  ASSERT_EQ(chmod(destination.c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const FileState before = FileState::Of(destination);
  struct Results {
    std::int32_t result;
    std::int32_t lastSystemRc;
  };
  const std::string dir = dir_.path();
  const auto run = testing::RunUnprivileged<Results>([&](Results& r) {
    LinuxServices host(dir, dir);
    StringConsole console;
    Context ctx(host, console);
    r.result = CopyInUseFile(ctx, source, destination, 0);
    r.lastSystemRc = ctx.LastSystemRc;
  });
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->result, kResultStampFailed);
  EXPECT_EQ(run->lastSystemRc, 5);
  const FileState after = FileState::Of(destination);
  EXPECT_EQ(after.contents, ReadFile(source));
  EXPECT_EQ(after.mode, before.mode);
}

// ---- Interruptions ----

struct InterruptPoint {
  const char* name;
  Service service;  // the interruption arrives just before call `call` of it
  std::uint32_t call;
  bool destinationExists;
};
void PrintTo(const InterruptPoint& c, std::ostream* os) {
  *os << c.name;
}

class CopyInterruptTest : public CopyTest, public ::testing::WithParamInterface<InterruptPoint> {};

// However far the copy got, an interrupted copy leaves no destination that
// could pass for a copy: the one it created or emptied is deleted.
TEST_P(CopyInterruptTest, TheCopyStopsAndItsDestinationIsDeleted) {
  const std::string source = MakeSource("src", 300000);
  const FileState sourceBefore = FileState::Of(source);
  const std::string destination = dir_ / "dst";
  if (GetParam().destinationExists) WriteFile(destination, "previous");
  testing::TestInterrupts interrupts;
  Context ctx(services_, console_, interrupts);
  services_.BeforeCall(GetParam().service, GetParam().call, [&] { interrupts.noted = true; });

  EXPECT_EQ(CopyInUseFile(ctx, source, destination, OPT_VERIFY), kResultInterrupted);
  EXPECT_EQ(interrupts.deferrals, 1);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_EQ(FileState::Of(source), sourceBefore);
  EXPECT_EQ(services_.HeldHandles() + services_.HeldBlocks(), 0u);
  EXPECT_EQ(console_.output(), "");
}

// Reads: 6 to copy 300,000 bytes (5 chunks and the end), then two per
// verified chunk.
INSTANTIATE_TEST_SUITE_P(
    Points, CopyInterruptTest,
    ::testing::Values(InterruptPoint{"WhileCopying", Service::kWrite, 3, false},
                      InterruptPoint{"WhileCopyingOverAnExistingFile", Service::kWrite, 3, true},
                      InterruptPoint{"AtTheLastWrite", Service::kWrite, 6, false},
                      InterruptPoint{"WhileVerifying", Service::kRead, 9, false},
                      InterruptPoint{"JustBeforeTheStamp", Service::kFreeMem, 2, false}),
    [](const auto& i) { return std::string(i.param.name); });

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
  EXPECT_EQ(FileState::Of(destination), destinationBefore);
  EXPECT_EQ(FileState::Of(dir_ / "src"), sourceBefore);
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

TEST_F(CopyTest, ADestinationLinkedToTheSourceIsRefusedAndTheSourceKeepsItsAttributes) {
  const std::string source = MakeSource("src", 1000, 0444);
  ASSERT_EQ(link(source.c_str(), (dir_ / "hard").c_str()), 0);
  ASSERT_EQ(symlink(source.c_str(), (dir_ / "soft").c_str()), 0);
  const FileState before = FileState::Of(source);
  for (const std::string name : {"hard", "soft"}) {
    EXPECT_EQ(Copy(source, dir_ / name), kResultDestinationOpenFailed) << name;
    EXPECT_EQ(ctx_.LastSystemRc, 32) << name;
    EXPECT_EQ(FileState::Of(source), before) << name;
  }
}

TEST_F(CopyTest, ACreateRefusedOnAReadOnlyMountGives2With19) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TmpfsMount mount("size=64k");
  ASSERT_TRUE(mount.mounted());
  ASSERT_TRUE(mount.MakeReadOnly());
  const std::string source = MakeSource("src", 100);
  EXPECT_EQ(Copy(source, mount / "dst"), kResultDestinationOpenFailed);
  EXPECT_EQ(ctx_.LastSystemRc, 19);
  EXPECT_FALSE(fs::exists(mount / "dst"));
}

TEST_F(CopyTest, AFullDiskGives16WithCode0AndTheCopyIsDeleted) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TmpfsMount mount("size=64k");
  ASSERT_TRUE(mount.mounted());
  const std::string source = MakeSource("src", 1 << 20);
  const std::string destination = mount / "dst";
  EXPECT_EQ(Copy(source, destination), kResultWriteFailed);
  EXPECT_EQ(ctx_.LastSystemRc, 0);
  EXPECT_FALSE(fs::exists(destination));
  const std::string report = Report(source, destination, kResultWriteFailed);
  EXPECT_NE(report.find("insufficient space"), std::string::npos);
  EXPECT_NE(report.find("                   KorWrite rc = 0.\n"), std::string::npos);
}

TEST_F(CopyTest, ASourceThatChangesBetweenReadsFailsVerificationAndKeepsTheCopyUnstamped) {
  const std::string source = "/proc/sys/kernel/random/uuid";
  const std::string destination = dir_ / "dst";
  ctx_.LastSystemRc = 1234;
  EXPECT_EQ(Copy(source, destination, OPT_VERIFY), kResultVerifyFailed);
  EXPECT_EQ(ctx_.LastSystemRc, 1234);            // a verification failure stores nothing
  EXPECT_EQ(ReadFile(destination).size(), 37u);  // one uuid and a line feed: the copy remains
  EXPECT_EQ(DosAttrib(destination), "");         // and is not stamped
  EXPECT_EQ(FileState::Of(destination).mode & 077, 0u) << "readable by others";
  EXPECT_EQ(Report(source, destination, kResultVerifyFailed),
            "\a\nKELVARIX error 21: VERIFY_COPY failed for \"" + destination + "\".\n");
}

// ---- Fault sweep ----

// What each result leaves of the destination.
enum class Expect { kUntouched, kKeptContentsNoAttributes, kDeleted, kWrittenUnstamped, kStamped };

Expect DestinationAfter(std::int32_t result) {
  switch (result) {
    case kResultDestinationOpenFailed: return Expect::kKeptContentsNoAttributes;
    case kResultReadFailed:
    case kResultWriteFailed:
    case kResultCloseFailed: return Expect::kDeleted;
    case kResultVerifyFailed:
    case kResultStampFailed: return Expect::kWrittenUnstamped;
    case kResultCopied: return Expect::kStamped;
    default: return Expect::kUntouched;
  }
}

struct SweepConfig {
  bool verify;
  bool destinationExists;
};

class CopySweep {
 public:
  explicit CopySweep(SweepConfig config) : config_(config) {}

  // Runs the job once with `plan` applied to a fresh fault layer; checks the
  // invariants; returns whether the planned fault fired.
  bool RunOnce(const std::function<void(FaultServices&)>& plan, std::int32_t injectedRc,
               std::set<std::int32_t>* results) {
    TempDir dir;
    const std::string source = dir / "src", destination = dir / "dst";
    WriteFile(source, testing::PatternBytes(150000, 3));
    SetDosAttrib(source, "0x2");
    // Times of its own, so that a copy that was not stamped never has them
    // by chance (a coarse clock would give both files the same "now").
    SetTimes(source, {1600000001, 123456789}, {1500000003, 987654321});
    if (config_.destinationExists) {
      WriteFile(destination, "previous");
      SetDosAttrib(destination, "0x5");
      chmod(destination.c_str(), 0444);
    }
    const FileState sourceBefore = FileState::Of(source);
    const FileState destinationBefore = FileState::Of(destination);

    LinuxServices host(dir.path(), dir.path());
    FaultServices services(host);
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
    EXPECT_EQ(host.OpenFileCount() + host.HeldBlockCount(), 0u) << where;
    EXPECT_EQ(FileState::Of(source), sourceBefore) << where;
    EXPECT_EQ(ctx.ReportPending, result != kResultCopied) << where;
    if (StoresSystemCode(result)) {
      EXPECT_EQ(ctx.LastSystemRc, injectedRc) << where;
    } else {
      EXPECT_EQ(ctx.LastSystemRc, 0) << where;
    }
    CheckDestination(result, FileState::Of(destination), destinationBefore, sourceBefore, where);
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

  void CheckDestination(std::int32_t result, const FileState& after, const FileState& before,
                        const FileState& source, const std::string& where) {
    switch (DestinationAfter(result)) {
      case Expect::kUntouched: EXPECT_EQ(after, before) << where; break;
      case Expect::kKeptContentsNoAttributes:
        EXPECT_EQ(after.exists, before.exists) << where;
        EXPECT_EQ(after.contents, before.contents) << where;
        EXPECT_EQ(after.dosAttrib, "") << where;
        break;
      case Expect::kDeleted: EXPECT_FALSE(after.exists) << where; break;
      case Expect::kWrittenUnstamped:
        EXPECT_EQ(after.contents, source.contents) << where;
        EXPECT_EQ(after.dosAttrib, "") << where;
        EXPECT_FALSE(after.SameTimes(source)) << where;
        break;
      case Expect::kStamped:
        EXPECT_EQ(after.contents, source.contents) << where;
        EXPECT_EQ(after.dosAttrib, "0x22") << where;
        EXPECT_TRUE(after.SameTimes(source)) << where;
        break;
    }
  }

  SweepConfig config_;
};

class CopyFaultSweepTest : public ::testing::TestWithParam<SweepConfig> {};

TEST_P(CopyFaultSweepTest, EveryCallOfEveryServiceFailingLeavesADocumentedState) {
  constexpr KorRc kInjected = 77;
  CopySweep sweep(GetParam());
  std::set<std::int32_t> results;
  int faults = 0, runs = 0;
  for (std::size_t s = 0; s < kServiceCount; ++s) {
    const auto service = static_cast<Service>(s);
    for (std::uint32_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(ServiceName(service)) + " call " + std::to_string(n));
      ++runs;
      const bool fired = sweep.RunOnce([&](FaultServices& f) { f.FailCall(service, n, kInjected); },
                                       kInjected, &results);
      if (!fired) break;
      ++faults;
    }
  }
  for (std::uint32_t n = 1;; ++n) {
    SCOPED_TRACE("short write " + std::to_string(n));
    ++runs;
    if (!sweep.RunOnce([&](FaultServices& f) { f.ShortWrite(n, 0); }, 0, &results)) break;
    ++faults;
    ++runs;
    if (sweep.RunOnce([&](FaultServices& f) { f.ShortWrite(n, 100); }, 0, &results)) ++faults;
  }
  std::set<std::int32_t> expected = {1, 2, 11, 12, 14, 15, 16, 17, 20, 100};
  if (GetParam().verify) expected.insert(21);
  if (GetParam().destinationExists) expected.insert({6, 13});
  EXPECT_EQ(results, expected);
  std::cout << "[ sweep ] copy job: " << runs << " runs, " << faults << " faults fired\n";
}

INSTANTIATE_TEST_SUITE_P(Configs, CopyFaultSweepTest,
                         ::testing::Values(SweepConfig{false, false}, SweepConfig{false, true},
                                           SweepConfig{true, false}, SweepConfig{true, true}),
                         [](const auto& i) {
                           return std::string(i.param.verify ? "Verify" : "NoVerify") +
                                  (i.param.destinationExists ? "OntoExisting" : "OntoMissing");
                         });

}  // namespace
}  // namespace kelvarix
