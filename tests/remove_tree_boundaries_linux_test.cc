// Where the tree removal on Linux stops: a tree or an entry of an open search
// that is a link, however it is spelled; a mount inside the tree, of a
// directory or of a single file; a root path beside the start directory's
// own names.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "tests/remove_tree_fixture.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::TreeContents;
using testing::WriteFile;

// Tab completion adds a separator to a link's name, which makes the kernel
// follow the link: however the tree is spelled, it must not be.
TEST_F(RemoveTreeTest, ATreeThatIsALinkIsNotFollowedHoweverItIsSpelled) {
  MakeFiles(dir_ / "target", {"precious"});
  ASSERT_EQ(symlink((dir_ / "target").c_str(), (drive_ + "/desklink").c_str()), 0);
  const std::string host = drive_ + "/desklink";
  const std::string spellings[] = {
      host,           host + "/",        host + "\\",       host + "//",
      host + "\\\\",  host + "/.",       host + "/./",      host + "\\.\\",
      host + "/./.",  host + "//.//",    "C:\\desklink",    "C:\\desklink\\",
      "C:/desklink/", "c:\\desklink\\.", "drive/desklink/", "drive\\desklink\\.\\"};
  for (const std::string& spelling : spellings) {
    EXPECT_EQ(Remove(spelling), kResultScanFailed) << spelling;
    EXPECT_EQ(ctx_.LastSystemRc, 3) << spelling;
    EXPECT_EQ(services_.HeldSearches(), 0u) << spelling;
  }
  EXPECT_EQ(TreeContents(dir_ / "target"), std::set<std::string>{"precious"});
  EXPECT_TRUE(fs::is_symlink(drive_ + "/desklink"));
}

// An entry of an open search is never followed: a link there is listed,
// described and deleted as the link, and a name that a trailing "/" or "/."
// would make the kernel follow names nothing.
TEST_F(RemoveTreeTest, ALinkInsideAnOpenSearchIsNeverFollowedHoweverItIsSpelled) {
  const std::string t = Tree();
  MakeFiles(dir_ / "outside", {"precious"});
  fs::create_directory(t);
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (t + "/link").c_str()), 0);
  ASSERT_EQ(chmod((dir_ / "outside").c_str(), 0755), 0);
  SearchHandle search = kNewSearchHandle;
  FindEntry entry;
  std::uint32_t count = 1;
  ASSERT_EQ(host_->KorFindFirst(t + "\\*.*", &search, kFindEverything, &entry, kFindBufferLength,
                                &count, InfoLevel::kStandard),
            kNoError);
  for (const std::string tail : {"", "/", "//", "/.", "/./", "//.//"}) {
    const std::string name = "link" + tail, text = t + "\\" + name;
    const std::string pattern = text + "\\*.*", inside = text + "/precious";
    SearchHandle inner = kNewSearchHandle;
    EXPECT_EQ(host_->KorFindFirst(KorPath::Entry(search, name, pattern), &inner, kFindEverything,
                                  &entry, kFindBufferLength, &count, InfoLevel::kStandard),
              kErrorPathNotFound)
        << name;
    FileStatus status;
    const KorPath link = KorPath::Entry(search, name, text);
    if (host_->KorQueryPathInfo(link, InfoLevel::kStandard, &status, kFileStatusLength) ==
        kNoError) {
      EXPECT_EQ(status.attributes & kAttrDirectory, 0u) << name << ": described the target";
      status.attributes = kAttrReadOnly | kAttrHidden;
      host_->KorSetPathInfo(link, InfoLevel::kStandard, &status, kFileStatusLength, 0);
    }
    EXPECT_NE(host_->KorDelete(KorPath::Entry(search, name + "/precious", inside)), kNoError)
        << name;
  }
  EXPECT_EQ(host_->KorFindClose(search), kNoError);
  EXPECT_EQ(TreeContents(dir_ / "outside"), std::set<std::string>{"precious"});
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(testing::DosAttrib(dir_ / "outside"), "");
}

// A mount point inside the tree is where another file system (or another
// part of this one) begins: nothing inside it is touched, as with a drive
// root.
TEST_F(RemoveTreeTest, AMountInsideTheTreeStopsTheRemovalAndNothingInsideIsTouched) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting needs root";
  struct Kind {
    const char* name;
    bool bind;
  };
  for (const Kind kind : {Kind{"bind mount of a directory", true}, Kind{"tmpfs", false}}) {
    SCOPED_TRACE(kind.name);
    if (kind.bind && !testing::KernelMarksMountRoots()) {
      std::cout << "[ skipped ] a bind mount within one file system: this kernel (before 5.8) "
                   "does not mark mount roots\n";
      continue;
    }
    console_ = StringConsole();
    const std::string t = Tree(kind.bind ? "bindtree" : "tmpfstree");
    MakeFiles(t, {"a", "z"});
    MakeFiles(t + "/sub", {"b"});
    fs::create_directory(t + "/sub/m");
    const std::string outside = dir_ / (std::string("outside-") + (kind.bind ? "bind" : "tmpfs"));
    MakeFiles(outside, {"keep"});
    const int mounted =
        kind.bind ? mount(outside.c_str(), (t + "/sub/m").c_str(), nullptr, MS_BIND, nullptr)
                  : mount("tmpfs", (t + "/sub/m").c_str(), "tmpfs", 0, "size=64k");
    ASSERT_EQ(mounted, 0);
    if (!kind.bind) WriteFile(t + "/sub/m/keep", "keep");

    const std::int32_t result = Remove(t);
    const std::set<std::string> left = TreeContents(t);
    umount2((t + "/sub/m").c_str(), MNT_DETACH);
    EXPECT_EQ(result, kResultFirstEntryNotDot);
    EXPECT_EQ(console_.output(), "Erase -------> " + t + "\\a\nErase -------> " + t + "\\sub\\b\n");
    EXPECT_EQ(left, (std::set<std::string>{"sub", "sub/m", "sub/m/keep", "z"}));
    EXPECT_EQ(TreeContents(outside), std::set<std::string>{"keep"});
    EXPECT_EQ(services_.HeldSearches(), 0u);
  }
}

// A single file bind-mounted into the tree is listed as a file; the kernel
// refuses to delete a mount point, so it stays, and so does what it shows.
TEST_F(RemoveTreeTest, AFileMountedInsideTheTreeStopsTheRemovalWith203) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting needs root";
  const std::string t = Tree();
  MakeFiles(t, {"a", "m", "z"});
  WriteFile(dir_ / "outside", "keep");
  ASSERT_EQ(mount((dir_ / "outside").c_str(), (t + "/m").c_str(), nullptr, MS_BIND, nullptr), 0);
  const std::int32_t result = Remove(t);
  const std::set<std::string> left = TreeContents(t);
  umount2((t + "/m").c_str(), MNT_DETACH);
  EXPECT_EQ(result, kResultDeleteFailed);
  EXPECT_EQ(ctx_.LastSystemRc, 32);
  EXPECT_EQ(left, (std::set<std::string>{"m", "z"}));
  EXPECT_EQ(testing::ReadFile(dir_ / "outside"), "keep");
}

TEST_F(RemoveTreeTest, ASearchOfTheStartDirectoryDoesNotCaptureRootPaths) {
  // "*.*" lists the start directory. "\absent\keep" names the host root's
  // absent/keep (its directory does not exist), never the start directory's
  // file called "absent\keep".
  const std::string absent = "kelvarix-absent-" + std::to_string(getpid());
  WriteFile(dir_ / (absent + "\\keep"), "keep");
  SearchHandle search = kNewSearchHandle;
  FindEntry entry;
  std::uint32_t count = 1;
  ASSERT_EQ(host_->KorFindFirst("*.*", &search, kFindEverything, &entry, kFindBufferLength, &count,
                                InfoLevel::kStandard),
            kNoError);
  EXPECT_EQ(host_->KorDelete("\\" + absent + "\\keep"), kErrorPathNotFound);
  EXPECT_EQ(host_->KorFindClose(search), kNoError);
  EXPECT_EQ(testing::ReadFile(dir_ / (absent + "\\keep")), "keep");
}

}  // namespace
}  // namespace kelvarix
