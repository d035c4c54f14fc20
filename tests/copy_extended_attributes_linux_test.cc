// What a copy carries besides its data and its status on Linux, as
// cp --preserve=all carries it: the source's access control list and
// every extended attribute the running user may set, the same names and
// values, new and replacing; a replaced file's own go. What the copy's
// file system cannot keep, or the user may not set there, is left out and
// said; any other failure is the stamp's (20).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "core/option_flags.h"
#include "core/result_codes.h"
#include "tests/copy_fixture.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

namespace t = testing;
using Attributes = std::map<std::string, std::string>;

// Root's file of group 12345 that the owner may read and write and nobody
// may read, through its list: the other user, of that group, may not
// (the group's own entry gives nothing, and the mask is the mode's group
// bits). With an attribute of each kind root may set.
const std::string kSourceList = t::AclOf({{t::kAclOwner, 6, t::kAclNoId},
                                          {t::kAclUser, 4, t::kNobody},
                                          {t::kAclOwningGroup, 0, t::kAclNoId},
                                          {t::kAclMask, 4, t::kAclNoId},
                                          {t::kAclOthers, 0, t::kAclNoId}});
const Attributes kSourceAttributes = {
    {t::kAccessAcl, kSourceList},
    {"user.xdg.comment", "the quarterly figures"},
    {"trusted.note", std::string("\0\1\2binary", 9)},
    {"security.NTACL", std::string("\4\0\4\0\0\0\0\0a Windows ACL", 21)},
};

// A list that lets the other user read and write: what a directory's
// default gives its new files, or what a replaced file had.
const std::string kOthersList = t::AclOf({{t::kAclOwner, 6, t::kAclNoId},
                                          {t::kAclUser, 6, t::kOtherUser},
                                          {t::kAclOwningGroup, 4, t::kAclNoId},
                                          {t::kAclMask, 6, t::kAclNoId},
                                          {t::kAclOthers, 0, t::kAclNoId}});

class CopyCarriesTest : public CopyTest {
 protected:
  void SetUp() override {
    if (!t::IsRoot()) GTEST_SKIP() << "needs root to set trusted. and security. attributes";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  }
  std::string MakeListedSource(const std::string& name) {
    const std::string source = MakeSource(name, 3000, 0640);
    EXPECT_EQ(chown(source.c_str(), 0, t::kOtherGroup), 0);
    for (const auto& [attribute, value] : kSourceAttributes) {
      t::SetExtendedAttribute(source, attribute, value);
    }
    return source;
  }
};

// The copy has exactly the source's names and values (its DOS record
// aside), new, into a directory whose default list would give the other
// user access, and over a file with a list and an attribute of its own;
// with /A too, which clears the DOS attributes alone. Its mode keeps the
// source's group bits, which are its list's mask: the other user, of the
// file's group, is refused, nobody may read it. cp --preserve=all gives the
// same, beside it.
TEST_F(CopyCarriesTest, ACopyHasExactlyItsSourcesListAndAttributes) {
  const std::string source = MakeListedSource("report");
  ASSERT_EQ(t::ExtendedAttributesOf(source), kSourceAttributes);
  const std::string inherits = dir_ / "inherits";
  fs::create_directory(inherits);
  t::SetExtendedAttribute(inherits, t::kDefaultAcl, kOthersList);
  struct Case {
    const char* name;
    std::string destination;
    std::uint16_t options;
  };
  const Case cases[] = {
      {"a new copy", dir_ / "copy", 0},
      {"a new copy where the directory's default gives access", inherits + "/copy", 0},
      {"a copy over a file of its own", dir_ / "replaced", 0},
      {"a copy with /A", dir_ / "cleared", OPT_CLEAR_ATTRIBUTES},
  };
  t::WriteFile(dir_ / "replaced", "an old file");
  t::SetExtendedAttribute(dir_ / "replaced", t::kAccessAcl, kOthersList);
  t::SetExtendedAttribute(dir_ / "replaced", "user.stale", "of the old file");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Copy(source, c.destination, c.options | OPT_VERIFY), kResultCopied);
    EXPECT_EQ(t::ExtendedAttributesOf(c.destination), kSourceAttributes);
    EXPECT_EQ(FileState::Of(c.destination).mode, 0640u);
    EXPECT_EQ(t::OpenErrorAs(t::kOtherUser, t::kOtherGroup, c.destination), EACCES);
    EXPECT_EQ(t::OpenErrorAsNobody(c.destination), 0);
    EXPECT_EQ(t::DosText(c.destination), c.options == 0 ? "0x26" : "0x0");
  }
  // The control: what cp gives when it keeps all.
  const t::ProcessResult cp =
      t::RunProcess({"/bin/cp", "--preserve=all", source, std::string(dir_ / "by-cp")});
  ASSERT_EQ(cp.exitStatus, 0) << cp.errors;
  Attributes byCp = t::ExtendedAttributesOf(dir_ / "by-cp");
  EXPECT_EQ(byCp, kSourceAttributes);
}

// A file's capabilities go with it: the change of owner that gives the copy
// its source's owner makes the kernel drop them, and they are given back.
TEST_F(CopyCarriesTest, ACopysCapabilitiesOutliveItsChangeOfOwner) {
  const std::string source = MakeSource("tool", 100, 0755);
  ASSERT_EQ(chown(source.c_str(), t::kNobody, t::kNoGroup), 0);
  // Version 2: the magic and effective bit, then CAP_NET_RAW permitted.
  const std::string capabilities("\1\0\0\2\0\40\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
  t::SetExtendedAttribute(source, "security.capability", capabilities);
  ASSERT_EQ(Copy(source, dir_ / "copy"), kResultCopied);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, t::kNobody);
  EXPECT_EQ(t::ExtendedAttributesOf(dir_ / "copy"),
            (Attributes{{"security.capability", capabilities}}));
}

// An ordinary user may not give a file capabilities, and cannot even list
// another's trusted. attributes: her copy of root's tool is whole without
// them, names the capabilities as left out, and carries what she may set.
TEST_F(CopyCarriesTest, AnOrdinaryUsersCopyLeavesOutWhatSheMayNotSet) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  const std::string source = MakeSource("tool", 100, 0755);
  const std::string capabilities("\1\0\0\2\0\40\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
  t::SetExtendedAttribute(source, "security.capability", capabilities);
  t::SetExtendedAttribute(source, "trusted.note", "root's alone");
  t::SetExtendedAttribute(source, "user.note", "anyone's");
  const std::string copy = dir_ / "hers";
  struct Result {
    std::int32_t result = -1;
    char leftOut[128] = {};
    KorRc code = KorRc{0};
    std::size_t count = 0;
  };
  const auto run = t::RunUnprivileged<Result>([&](Result& r) {
    const auto host = t::MakeHost(dir_.path().string());
    StringConsole console;
    Context ctx(*host, console);
    r.result = CopyInUseFile(ctx, source, copy, 0);
    r.count = ctx.AttributesLeftOut.size();
    if (r.count > 0) {
      ctx.AttributesLeftOut[0].name.copy(r.leftOut, sizeof r.leftOut - 1);
      r.code = ctx.AttributesLeftOut[0].code;
    }
  });
  ASSERT_TRUE(run);
  EXPECT_EQ(run->result, kResultCopied);
  EXPECT_EQ(run->count, 1u);
  EXPECT_STREQ(run->leftOut, "security.capability");
  EXPECT_EQ(run->code, kErrorAccessDenied);
  EXPECT_EQ(t::ExtendedAttributesOf(copy), (Attributes{{"user.note", "anyone's"}}));
}

// Values of the largest size a file system keeps (64 KiB on tmpfs) and a
// long list come along whole.
TEST_F(CopyCarriesTest, LargeValuesAndLongListsComeAlongWhole) {
  const std::string mount = dir_ / "tmpfs";
  fs::create_directory(mount);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  Attributes attributes;
  attributes["user.large"] = t::PatternBytes(65536, 3);
  attributes["trusted.large"] = t::PatternBytes(65536, 4);
  for (int i = 0; i < 300; ++i) attributes["user.n" + std::to_string(i)] = std::to_string(i);
  const std::string source = mount + "/source";
  t::WriteFile(source, "data");
  for (const auto& [name, value] : attributes) t::SetExtendedAttribute(source, name, value);
  const std::int32_t result = Copy(source, mount + "/copy");
  EXPECT_EQ(result, kResultCopied);
  EXPECT_EQ(t::ExtendedAttributesOf(mount + "/copy"), attributes);
  umount2(mount.c_str(), MNT_DETACH);
}

// Where the copy's file system keeps no extended attributes (ramfs), the
// copy succeeds without them, as cp -a does, and a watching person is told
// which were left out; into a pipe nothing more is said. A value larger
// than the copy's file system keeps (ext4 holds a few KiB) is a failure of
// the stamp: 20, the copy kept whole but unstamped.
TEST_F(CopyCarriesTest, WhatTheCopysFileSystemCannotKeepIsLeftOutAndSaid) {
  const std::string mount = dir_ / "ramfs";
  fs::create_directory(mount);
  if (::mount("ramfs", mount.c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount a ramfs: " << std::strerror(errno);
  }
  const std::string source = MakeListedSource("report");
  const std::vector<std::string> command = {KELVARIX_BINARY, source, mount + "/copy"};
  const t::ProcessResult seen = t::RunOnATerminal(command);
  const t::ProcessResult piped = t::RunOnATerminal(command, {}, {}, false);
  EXPECT_EQ(seen.exitStatus, 100) << seen.output;
  EXPECT_EQ(piped.exitStatus, 100) << piped.output;
  EXPECT_EQ(t::ReadFile(mount + "/copy"), t::ReadFile(source));
  const std::string said = t::ScreenOf(seen.errors);
  EXPECT_EQ(said.rfind("kelvarix: not carried to the copy: ", 0), 0u) << said;
  for (const auto& [attribute, value] : kSourceAttributes) {
    EXPECT_NE(said.find(attribute + " (Operation not supported)"), std::string::npos) << said;
  }
  EXPECT_NE(said.find("): " + mount + "/copy\n"), std::string::npos) << said;
  EXPECT_EQ(piped.errors, "");
  umount2(mount.c_str(), MNT_DETACH);

  const std::string tmpfs = dir_ / "tmpfs";
  fs::create_directory(tmpfs);
  if (::mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=8m") != 0) return;
  const std::string large = tmpfs + "/large";
  t::WriteFile(large, "data");
  t::SetExtendedAttribute(large, "user.large", t::PatternBytes(65536, 5));
  EXPECT_EQ(Copy(large, dir_ / "large"), kResultStampFailed);
  EXPECT_EQ(ctx_.LastSystemRc, static_cast<std::int32_t>(kErrorDiskFull));
  EXPECT_EQ(t::ReadFile(dir_ / "large"), "data");
  EXPECT_EQ(FileState::Of(dir_ / "large").mode, 0600u) << "not stamped";
  umount2(tmpfs.c_str(), MNT_DETACH);
}

// The source's list is read while the copy stands stopped between the call
// that measures it and the one that reads it, and between those of a value:
// an attribute added, or a value grown, right then makes the reading call
// fail (ERANGE), and the list is read again: the copy carries what the
// source had by then.
TEST_F(CopyCarriesTest, AListThatChangesWhileItIsReadIsReadAgain) {
  struct Case {
    const char* name;
    // The reading call stopped at: the list's, or the value's of the name.
    bool (*isTheMoment)(const t::SystemCall&);
    std::string added;  // the attribute set at that moment
  };
  const Case cases[] = {{"the list",
                         [](const t::SystemCall& call) {
                           return call.number == SYS_flistxattr && call.arguments[2] != 0;
                         },
                         "user.added"},
                        {"a value",
                         [](const t::SystemCall& call) {
                           return call.number == SYS_fgetxattr && call.arguments[2] != 0 &&
                                  call.TextAt(1) == "user.xdg.comment";
                         },
                         "user.xdg.comment"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = MakeListedSource(std::string("source-") + c.name[2]);
    const std::string copy = source + ".copy";
    const std::string grown(300, 'g');
    bool stopped = false;
    const t::ProcessResult run = t::RunStoppedAtSystemCall(
        {KELVARIX_BINARY, source, copy}, "", c.isTheMoment, 1,
        [&](pid_t) { t::SetExtendedAttribute(source, c.added, grown); }, &stopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(run.exitStatus, 100) << run.output;
    Attributes expected = kSourceAttributes;
    expected[c.added] = grown;
    EXPECT_EQ(t::ExtendedAttributesOf(copy), expected);
  }
}

}  // namespace
}  // namespace kelvarix
