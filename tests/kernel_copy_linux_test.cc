// The two ways of copying on the file systems this machine has: the kernel's (a
// clone where the file system shares extents, else copy_file_range over the
// source's data extents) and the chunks that take over wherever the kernel
// refuses or stops. Every case checks the copy byte for byte and, for a
// sparse source, that its holes stayed holes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "platform/linux/kernel_copy.h"
#include "tests/copy_fixture.h"

namespace kelvarix {
namespace {

using testing::ReadFile;

constexpr off_t kMiB = off_t{1} << 20;

// A source: `data` pieces (offset, length) of a pattern, and its size; the
// rest is holes.
struct Layout {
  const char* name;
  std::vector<std::pair<off_t, off_t>> data;
  off_t size;
};

const Layout kDense{"Dense", {{0, 20 * kMiB}}, 20 * kMiB};  // more than one kernel step
const Layout kSparse{"Sparse", {{0, kMiB}, {24 * kMiB, kMiB}}, 40 * kMiB};  // ends in a hole
const Layout kEmpty{"Empty", {}, 0};

void Make(const std::string& path, const Layout& layout) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& [at, length] : layout.data) {
    const std::string bytes = testing::PatternBytes(static_cast<std::size_t>(length),
                                                    static_cast<unsigned>(at / kMiB) + 5);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  }
  ASSERT_EQ(ftruncate(fd, layout.size), 0);
  close(fd);
}

off_t DataOf(const Layout& layout) {
  off_t total = 0;
  for (const auto& piece : layout.data) total += piece.second;
  return total;
}

off_t Allocated(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_blocks * 512 : -1;
}

// The copy is the source (whose bytes are `bytes`) byte for byte; a sparse
// source's copy holds within a mebibyte of its data, where the source
// itself keeps holes.
void CheckCopy(const std::string& source, const std::string& bytes, const std::string& copy,
               const Layout& layout) {
  EXPECT_TRUE(ReadFile(copy) == bytes) << "the copy differs";
  if (layout.size > DataOf(layout) && Allocated(source) < layout.size / 2) {
    EXPECT_LE(Allocated(copy), DataOf(layout) + kMiB) << "allocated";
  }
}

class CopyMethodTest : public CopyTest {};

// On each file system, within it, the kernel's copy carries the whole copy.
TEST_F(CopyMethodTest, TheKernelCarriesCopiesWithinEachFileSystem) {
  std::vector<std::unique_ptr<testing::LoopMount>> loops;
  std::unique_ptr<testing::TmpfsMount> tmpfs;
  std::vector<std::pair<std::string, std::string>> places = {{"the test's own", dir_ / ""}};
  if (testing::IsRoot()) {
    tmpfs = std::make_unique<testing::TmpfsMount>("size=256m");
    if (tmpfs->mounted()) places.emplace_back("tmpfs", *tmpfs / "");
  }
  for (const char* type : {"xfs", "btrfs", "ext4"}) {
    loops.push_back(std::make_unique<testing::LoopMount>(type, 300));
    if (loops.back()->mounted()) {
      places.emplace_back(type, *loops.back() / "");
    } else {
      std::cout << "[ copy ways ] no " << type << ": " << loops.back()->why() << "\n";
    }
  }
  for (const auto& [name, place] : places) {
    for (const Layout* layout : {&kDense, &kSparse, &kEmpty}) {
      SCOPED_TRACE(name + " file system, " + layout->name);
      const std::string source = place + "src", copy = place + "copy";
      Make(source, *layout);
      FaultServices services(*host_);
      Context ctx(services, console_);
      ASSERT_EQ(CopyInUseFile(ctx, source, copy, 0), kResultCopied);
      EXPECT_EQ(services.Calls(Service::kRead), 1u) << "the chunks carried bytes";
      CheckCopy(source, ReadFile(source), copy, *layout);
      std::cout << "[ copy ways ] " << name << ", " << layout->name << ": "
                << services.Calls(Service::kCopyRange) << " kernel steps\n";
      fs::remove(source);
      fs::remove(copy);
    }
  }
}

// Whatever the kernel answers, at its first step or a later one, the chunks
// go on from where it stopped and the copy is whole: its refusals (not the
// same file system, not supported, a bad argument or descriptor, not
// permitted, busy) and any other failure.
TEST_F(CopyMethodTest, TheChunksTakeOverWhereverTheKernelRefuses) {
  const std::string source = dir_ / "src";
  for (const Layout* layout : {&kDense, &kSparse}) {
    Make(source, *layout);
    const std::string bytes = ReadFile(source);
    for (const KorRc refusal :
         {kErrorNotSameDevice, kErrorNotSupported, kErrorInvalidParameter, kErrorInvalidHandle,
          kErrorAccessDenied, kErrorSharingViolation, kErrorGeneralFailure}) {
      for (const std::uint32_t step : {1u, 2u}) {
        SCOPED_TRACE(std::string(layout->name) + ", refused with " +
                     std::to_string(CodeOf(refusal)) + " at step " + std::to_string(step));
        const std::string copy = dir_ / "copy";
        FaultServices services(*host_);
        services.FailCall(Service::kCopyRange, step, refusal);
        Context ctx(services, console_);
        ASSERT_EQ(CopyInUseFile(ctx, source, copy, 0), kResultCopied);
        EXPECT_TRUE(services.FaultFired());
        CheckCopy(source, bytes, copy, *layout);
        fs::remove(copy);
      }
    }
  }
}

// A copy to another file system: the kernel refuses there (EXDEV) and the
// chunks carry it all.
TEST_F(CopyMethodTest, TheChunksCarryACopyToAnotherFileSystem) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TmpfsMount tmpfs("size=128m");
  ASSERT_TRUE(tmpfs.mounted());
  for (const Layout* layout : {&kDense, &kSparse}) {
    SCOPED_TRACE(layout->name);
    const std::string source = dir_ / "src", copy = tmpfs / "copy";
    Make(source, *layout);
    FaultServices services(*host_);
    Context ctx(services, console_);
    ASSERT_EQ(CopyInUseFile(ctx, source, copy, 0), kResultCopied);
    EXPECT_GT(services.Calls(Service::kRead), 1u) << "the chunks carried no bytes";
    CheckCopy(source, ReadFile(source), copy, *layout);
    fs::remove(copy);
  }
}

// Another program writes into a hole ahead of the copy and appends to the
// source while it is copied: the copy has both, either way.
TEST_F(CopyMethodTest, ASourceWrittenIntoAHoleAndGrownWhileCopiedIsCopiedWhole) {
  const std::string source = dir_ / "src", copy = dir_ / "copy";
  const std::string late = "written while the copy was running";
  for (const auto& [method, moment] :
       {std::pair{CopyMethod::kKernel, Moment{Service::kCopyRange, 2}},
        std::pair{CopyMethod::kChunks, Moment{Service::kRead, 2}}}) {
    SCOPED_TRACE(NameOf(method));
    Make(source, kSparse);
    FaultServices services(*host_);
    UseMethod(services, method);
    const int fd = open(source.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    services.BeforeCall(moment.service, moment.call, [&] {
      EXPECT_EQ(pwrite(fd, late.data(), late.size(), 30 * kMiB), static_cast<ssize_t>(late.size()));
      EXPECT_EQ(pwrite(fd, late.data(), late.size(), kSparse.size),
                static_cast<ssize_t>(late.size()));
    });
    Context ctx(services, console_);
    ASSERT_EQ(CopyInUseFile(ctx, source, copy, 0), kResultCopied);
    close(fd);
    EXPECT_EQ(fs::file_size(copy), static_cast<std::uintmax_t>(kSparse.size) + late.size());
    EXPECT_EQ(ReadFile(copy), ReadFile(source));
    fs::remove(copy);
  }
}

// A copy's cost follows its data, not its size: each run of the program
// below is given this long, however large its holes.
constexpr int kSecondsForAnyHole = 30;

// The program as a person runs it: `argv` after its path.
testing::ProcessResult RunTheProgram(std::vector<std::string> argv) {
  argv.insert(argv.begin(), testing::ProgramPath(KELVARIX_BINARY));
  return testing::RunProcess(argv, {}, {}, kSecondsForAnyHole);
}

// A source of an exabyte, all hole as `truncate -s 1E` makes it or with
// its first bytes data, copied as a person copies it. Within one tmpfs the
// kernel's copy passes the hole in one step; to another tmpfs it refuses
// the data (not the same file system) and the chunks pass the hole; the
// verification passes both files' hole. ext4 cannot hold such a size: the
// change of size fails (its code, 31, the table's "anything else"), on
// either way, and the copy is deleted.
TEST_F(CopyMethodTest, AnExabyteOfHoleIsCopiedAndVerifiedInOneStepEitherWay) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting a tmpfs and an ext4 needs root";
  testing::TmpfsMount tmpfs("size=16m"), otherTmpfs("size=16m");
  testing::LoopMount ext4("ext4", 64);
  ASSERT_TRUE(tmpfs.mounted() && otherTmpfs.mounted());
  if (!ext4.mounted()) GTEST_SKIP() << ext4.why();
  constexpr off_t kExabyte = off_t{1} << 60;
  const std::string head = testing::PatternBytes(4096, 11);
  struct Case {
    const char* name;
    bool headIsData;  // else the whole source is a hole
    std::string destination;
    const char* options;
    int status;
  };
  const Case cases[] = {
      {"AHoleWithinATmpfs", false, tmpfs / "copy", "", kResultCopied},
      {"AHoleWithinATmpfsVerified", false, tmpfs / "copy", "/V", kResultCopied},
      {"DataAndAHoleToAnotherTmpfs", true, otherTmpfs / "copy", "", kResultCopied},
      {"DataAndAHoleToAnotherTmpfsVerified", true, otherTmpfs / "copy", "/V", kResultCopied},
      {"AHoleOntoExt4", false, ext4 / "copy", "", kResultWriteFailed},
      {"DataAndAHoleOntoExt4", true, ext4 / "copy", "/V", kResultWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = tmpfs / "src";
    testing::WriteFile(source, c.headIsData ? head : "");
    ASSERT_EQ(truncate(source.c_str(), kExabyte), 0);
    std::vector<std::string> argv = {source, c.destination};
    if (*c.options != '\0') argv.emplace_back(c.options);
    const testing::ProcessResult run = RunTheProgram(argv);
    ASSERT_NE(run.exitStatus, -2) << "still running after " << kSecondsForAnyHole << " s";
    EXPECT_EQ(run.exitStatus, c.status) << run.output;
    if (c.status == kResultCopied) {
      EXPECT_EQ(fs::file_size(c.destination), static_cast<std::uintmax_t>(kExabyte));
      EXPECT_LE(Allocated(c.destination), kMiB) << "the hole was written";
      std::string start(head.size(), 'x');
      const int fd = open(c.destination.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(pread(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
      close(fd);
      EXPECT_TRUE(start == (c.headIsData ? head : std::string(head.size(), '\0')));
    } else {
      EXPECT_NE(run.output.find("KorWrite rc = 31."), std::string::npos) << run.output;
      EXPECT_FALSE(fs::exists(c.destination));
    }
    fs::remove(c.destination);
  }
}

// A kernel step that moves data and then passes the hole that ends the
// source gives the copy its size; where the size is refused (beyond the
// limit of file sizes, SIGXFSZ ignored so that the call says EFBIG), the
// copy ends in 16 with that code and is deleted, never in 100 with its
// tail missing. Beside it the same copy under a limit it fits.
TEST_F(CopyMethodTest, ACopyThatCannotReachTheSizeOfItsSourceFailsWith16AndIsDeleted) {
  const std::string source = dir_ / "src", copy = dir_ / "copy";
  Make(source, {"DataThenAHole", {{0, kMiB}}, 12 * kMiB});
  for (const auto& [limit, status] :
       {std::pair{10 * kMiB, kResultWriteFailed}, std::pair{20 * kMiB, kResultCopied}}) {
    SCOPED_TRACE("a limit of " + std::to_string(limit / kMiB) + " MiB");
    for (const bool verify : {false, true}) {
      std::vector<std::string> argv = {"/bin/sh",
                                       "-c",
                                       "trap '' XFSZ && exec \"$@\"",
                                       "sh",
                                       "/usr/bin/prlimit",
                                       "--fsize=" + std::to_string(limit),
                                       testing::ProgramPath(KELVARIX_BINARY),
                                       source,
                                       copy};
      if (verify) argv.emplace_back("/V");
      const testing::ProcessResult run = testing::RunProcess(argv, {}, {}, kSecondsForAnyHole);
      EXPECT_EQ(run.exitStatus, status) << run.output << run.errors;
      if (status == kResultCopied) {
        EXPECT_TRUE(ReadFile(copy) == ReadFile(source));
      } else {
        EXPECT_NE(run.output.find("KorWrite rc = 31."), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(copy));
      }
      fs::remove(copy);
    }
  }
}

// One look-up of where the source's data ends serves the moves within it:
// the second step asks nothing (what was seen stays as the first step left
// it), and the copy is still the source byte for byte, its hole a hole.
TEST_F(CopyMethodTest, WhatWasSeenOfTheDataServesTheStepsWithinIt) {
  const Layout layout{"TwoPieces", {{0, 2 * kMiB}, {8 * kMiB, kMiB}}, 9 * kMiB};
  const std::string source = dir_ / "src", copy = dir_ / "copy";
  Make(source, layout);
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(copy.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  DataSeen seen;
  std::uint64_t at = 0, moved = 0;
  ASSERT_EQ(MoveExtents(in, out, {at, true}, kMiB, &seen, &moved), kNoError);
  EXPECT_EQ(moved, std::uint64_t{kMiB});
  const DataSeen first = seen;
  EXPECT_EQ(first.from, 0u);
  EXPECT_EQ(first.to, std::uint64_t{2 * kMiB});
  for (at = moved; moved != 0; at += moved) {
    ASSERT_EQ(MoveExtents(in, out, {at, true}, kMiB, &seen, &moved), kNoError);
    if (at == std::uint64_t{kMiB}) {
      EXPECT_EQ(seen.from, first.from) << "asked again within the data seen";
    }
  }
  close(in);
  close(out);
  EXPECT_EQ(at, static_cast<std::uint64_t>(layout.size));
  CheckCopy(source, ReadFile(source), copy, layout);
}

}  // namespace
}  // namespace kelvarix
