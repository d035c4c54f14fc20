// The copy job on Linux over sparse files: holes that stay holes, writes
// that store the bytes they are given, data written into a hole while it is
// copied, a verification that passes common holes; and a source that changes
// between its reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/option_flags.h"
#include "core/result_codes.h"
#include "tests/copy_fixture.h"

namespace kelvarix {
namespace {

using testing::DosAttrib;
using testing::ReadFile;

off_t Allocated(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_blocks * 512 : -1;
}

// A sparse source: its holes stay holes in the copy, its data is copied, and
// the copy has the source's size; verification reads the holes as zeros.
TEST_F(CopyTest, HolesOfASparseSourceStayHolesInTheCopy) {
  const std::string head = testing::PatternBytes(100000, 3), tail = testing::PatternBytes(70000, 4);
  struct Layout {
    const char* name;
    bool withTail;  // data at the end too, or a hole up to the end
    off_t size;
  };
  // 256 whole chunks: the last one read lies in the hole, so the copy ends
  // in a hole and only the layer can give it its size.
  const Layout layouts[] = {{"DataAtBothEnds", true, off_t{16} << 20},
                            {"EndsInAHole", false, off_t{256} * kCopyChunkSize}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const off_t size = layout.size;
    const std::string source = dir_ / (std::string("sparse-") + layout.name);
    {
      const int fd = open(source.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
      if (layout.withTail) {
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
                  static_cast<ssize_t>(tail.size()));
      }
      ASSERT_EQ(ftruncate(fd, size), 0);
      close(fd);
    }
    struct stat sourceStat {};
    ASSERT_EQ(stat(source.c_str(), &sourceStat), 0);
    if (sourceStat.st_blocks * 512 >= size / 2) GTEST_SKIP() << "this file system keeps no holes";

    for (const std::uint16_t options : {std::uint16_t{0}, OPT_VERIFY}) {
      SCOPED_TRACE(options);
      const std::string destination =
          dir_ / (std::string("copy-") + layout.name + std::to_string(options));
      ASSERT_EQ(Copy(source, destination, options), kResultCopied);
      struct stat copyStat {};
      ASSERT_EQ(stat(destination.c_str(), &copyStat), 0);
      EXPECT_EQ(copyStat.st_size, size);
      EXPECT_LE(copyStat.st_blocks, sourceStat.st_blocks + 256) << "holes written as zeros";
      EXPECT_TRUE(ReadFile(destination) == ReadFile(source));
    }
  }
}

// A write stores the bytes it is given: a buffer that a read filled from a
// hole and the caller then filled with its own bytes is written as those
// bytes, not as the hole it was read from.
TEST_F(CopyTest, AWriteStoresTheBytesItIsGivenWhateverTheBufferLastHeld) {
  const std::string source = dir_ / "sparse";
  {
    const int fd = open(source.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{4} << 20), 0);
    close(fd);
  }
  FileHandle in{}, out{};
  ActionTaken action = ActionTaken::kNone;
  std::uint32_t got = 0, stored = 0;
  ASSERT_EQ(host_->KorOpen(source, &in, &action, 0, 0, OpenAction::kOpenIfExists,
                           OpenMode::Reading(Sharing::kDenyNone), nullptr),
            kNoError);
  ASSERT_EQ(host_->KorOpen(dir_ / "dst", &out, &action, 0, 0, OpenAction::kCreateIfNew,
                           OpenMode::Writing(Sharing::kDenyReadWrite), nullptr),
            kNoError);
  std::string buffer(kCopyChunkSize, '\0');
  ASSERT_EQ(host_->KorRead(in, buffer.data(), kCopyChunkSize, &got), kNoError);
  ASSERT_EQ(got, kCopyChunkSize);
  buffer.assign(kCopyChunkSize, 'A');
  EXPECT_EQ(host_->KorWrite(out, buffer.data(), kCopyChunkSize, &stored), kNoError);
  EXPECT_EQ(stored, kCopyChunkSize);
  EXPECT_EQ(host_->KorClose(out), kNoError);
  EXPECT_EQ(host_->KorClose(in), kNoError);
  EXPECT_EQ(ReadFile(dir_ / "dst"), buffer);
}

// Another program writes into a hole of the source while it is copied,
// ahead of the copy: the copy has those bytes, as a plain reader would.
TEST_F(CopyTest, DataWrittenIntoAHoleOfTheSourceWhileItIsCopiedIsCopied) {
  const std::string source = dir_ / "sparse";
  const off_t size = off_t{1} << 30, at = off_t{3} << 28;
  const std::string head = testing::PatternBytes(1 << 20, 9);
  const std::string written = "written while the copy was running";
  // After the first step (kernel) or chunk, before the next: the copy is
  // still in the data before the hole, which it passes in one step once it
  // gets there.
  for (const auto& [method, moment] :
       {std::pair{CopyMethod::kKernel, Moment{Service::kCopyRange, 2}},
        std::pair{CopyMethod::kChunks, Moment{Service::kRead, 2}}}) {
    SCOPED_TRACE(NameOf(method));
    const int fd = open(source.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(ftruncate(fd, size), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    if (st.st_blocks * 512 >= size / 2) GTEST_SKIP() << "this file system keeps no holes";
    FaultServices services(*host_);
    UseMethod(services, method);
    services.BeforeCall(moment.service, moment.call, [&] {
      EXPECT_EQ(pwrite(fd, written.data(), written.size(), at),
                static_cast<ssize_t>(written.size()));
    });
    Context ctx(services, console_);
    EXPECT_EQ(CopyInUseFile(ctx, source, dir_ / "copy", 0), kResultCopied);
    close(fd);
    const int copy = open((dir_ / "copy").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(copy, 0);
    std::string back(written.size(), '\0');
    EXPECT_EQ(pread(copy, back.data(), back.size(), at), static_cast<ssize_t>(back.size()));
    close(copy);
    EXPECT_EQ(back, written);
    fs::remove(dir_ / "copy");
  }
}

// The verification of a sparse file, data at both ends and in the middle:
// where both files have a hole it passes the hole in one step, where only
// one has data it compares that data with zeros, and it finds a difference
// wherever it lies, also in data beyond a hole. The middle is zeros written
// as data: the kernel's copy copies it as data, the chunks leave it a hole
// in the copy. Just before the verification, a case changes the copy or the
// source. The reads follow the data: a few pieces, not one per mebibyte of
// the 4 GiB.
TEST_F(CopyTest, VerificationPassesCommonHolesAndComparesDataWithTheOtherFilesHole) {
  constexpr off_t kMiB = off_t{1} << 20, kSize = off_t{4} << 30;
  constexpr off_t kMiddle = kSize / 2, kInACommonHole = kSize / 4 * 3;
  const std::string source = dir_ / "sparse", copy = dir_ / "copy";
  const std::string head = testing::PatternBytes(kMiB, 5), tail = testing::PatternBytes(kMiB, 6);
  const std::string zeros(kMiB, '\0');
  {
    const int fd = open(source.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, head.data(), kMiB, 0), kMiB);
    ASSERT_EQ(pwrite(fd, zeros.data(), kMiB, kMiddle), kMiB);
    ASSERT_EQ(pwrite(fd, tail.data(), kMiB, kSize - kMiB), kMiB);
    close(fd);
  }
  if (Allocated(source) > 4 * kMiB) GTEST_SKIP() << "this file system keeps no holes";
  const auto put = [](const std::string& path, off_t at, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    close(fd);
  };
  struct Case {
    const char* name;
    CopyMethod method;
    std::function<void()> change;  // just before the verification
    std::int32_t result;
  };
  const Case cases[] = {
      {"AlikeHolesAndData", CopyMethod::kKernel, [] {}, kResultCopied},
      {"TheSourcesZerosOppositeTheCopysHole", CopyMethod::kChunks, [] {}, kResultCopied},
      {"TheCopysZerosOppositeACommonHole", CopyMethod::kKernel,
       [&] { put(copy, kInACommonHole, std::string(kMiB, '\0')); }, kResultCopied},
      {"AByteOppositeTheSourcesHole", CopyMethod::kKernel, [&] { put(copy, kInACommonHole, "x"); },
       kResultVerifyFailed},
      {"AByteOfTheSourceOppositeTheCopysHole", CopyMethod::kChunks,
       [&] { put(source, kMiddle + 5, "x"); }, kResultVerifyFailed},
      {"AByteOfTheLastDataBeyondAHole", CopyMethod::kChunks, [&] { put(copy, kSize - 10, "x"); },
       kResultVerifyFailed},
  };
  const auto dataAt = [](const std::string& path, off_t at) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool data = lseek(fd, at, SEEK_DATA) == at;
    close(fd);
    return data;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(source, kMiddle, zeros);  // as it was before a case changed it
    FaultServices services(*host_);
    UseMethod(services, c.method);
    std::uint32_t readsBefore = 0;
    // The verification's one seek, of the source to its start.
    services.BeforeCall(Service::kSetFilePtr, 1, [&] {
      EXPECT_EQ(dataAt(copy, kMiddle), c.method == CopyMethod::kKernel) << "the copy's middle";
      c.change();
      readsBefore = services.Calls(Service::kRead);
    });
    Context ctx(services, console_);
    EXPECT_EQ(CopyInUseFile(ctx, source, copy, OPT_VERIFY), c.result);
    // The pieces of each file that a mebibyte of data in either takes (at
    // most four such mebibytes), and the end.
    const auto piecesOfAMebibyte = static_cast<std::uint32_t>(kMiB / kVerifyPiece);
    const std::uint32_t reads = services.Calls(Service::kRead) - readsBefore;
    EXPECT_LE(reads, 2u * (4 * piecesOfAMebibyte + 1)) << "the verification read the holes";
    if (c.result == kResultCopied) {
      EXPECT_LE(Allocated(copy), Allocated(source) + 2 * kMiB) << "holes written";
    }
    fs::remove(copy);
  }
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

}  // namespace
}  // namespace kelvarix
