// Links that a user planted, through the Windows layer: a link in the running
// user's directory leads anywhere, one in another user's directory only to
// what that user owns, and the host's links under Wine follow the rule.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/status_access.h"
#include "platform/windows/windows_services.h"
#include "tests/test_support.h"
#include "tests/windows_owners_fixture.h"
#include "tests/windows_services_fixture.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Makes `link` a junction to the directory `target`, as any user may on
// NTFS; the system's code where it cannot (Wine 8: 50).
DWORD MakeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(Wide(link).c_str(), nullptr)) return GetLastError();
  // A mount point's reparse data: the tag, the length of what follows, then
  // where the target's name and a name to print (none) lie after the head.
  struct MountPointHead {
    DWORD tag;
    WORD dataLength, reserved, substituteOffset, substituteLength, printOffset, printLength;
  };
  const std::wstring substitute = L"\\??\\" + Wide(target);
  const WORD nameBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const MountPointHead head{IO_REPARSE_TAG_MOUNT_POINT,
                            static_cast<WORD>(8 + nameBytes + 4),
                            0,
                            0,
                            nameBytes,
                            static_cast<WORD>(nameBytes + 2),
                            0};
  std::vector<unsigned char> data(sizeof head + nameBytes + 4, 0);
  std::memcpy(data.data(), &head, sizeof head);
  std::memcpy(data.data() + sizeof head, substitute.c_str(), nameBytes);
  const HANDLE directory =
      CreateFileW(Wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD error = directory == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  DWORD got = 0;
  if (directory != INVALID_HANDLE_VALUE &&
      !DeviceIoControl(directory, FSCTL_SET_REPARSE_POINT, data.data(),
                       static_cast<DWORD>(data.size()), nullptr, 0, &got, nullptr)) {
    error = GetLastError();
  }
  if (directory != INVALID_HANDLE_VALUE) CloseHandle(directory);
  if (error != ERROR_SUCCESS) RemoveDirectoryW(Wide(link).c_str());
  return error;
}

// Gives `path` the owner `sid`, which takes SeRestorePrivilege; why it
// could not, or nothing.
std::string GiveOwner(const std::string& path, const wchar_t* sid) {
  HANDLE token = nullptr;
  TOKEN_PRIVILEGES restore{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return "no token";
  const bool enabled =
      LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &restore.Privileges[0].Luid) &&
      AdjustTokenPrivileges(token, FALSE, &restore, 0, nullptr, nullptr) &&
      GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  if (!enabled)
    return "giving a directory another owner takes SeRestorePrivilege (an elevated administrator)";
  PSID owner = nullptr;
  if (!ConvertStringSidToSidW(sid, &owner)) return "ConvertStringSidToSidW failed";
  const DWORD error =
      SetNamedSecurityInfoW(const_cast<wchar_t*>(Wide(path).c_str()), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
  LocalFree(owner);
  if (error != ERROR_SUCCESS) return "SetNamedSecurityInfoW gave " + std::to_string(error);
  if (OwnerByTheSystem(path) != Text(sid)) {
    return std::string(testing::UnderWine() ? "Wine 8" : "this system") +
           " reports success giving a directory another owner and goes on reporting the old one";
  }
  return {};
}

// Starts a search of `pattern` and ends it again; the code of its start.
KorRc StartSearch(Services& services, const std::string& pattern) {
  SearchHandle handle = kNewSearchHandle;
  FindEntry entry;
  std::uint32_t count = 1;
  const KorRc rc = services.KorFindFirst(pattern, &handle, kFindEverything, &entry,
                                         kFindBufferLength, &count, InfoLevel::kStandard);
  if (rc == kNoError) services.KorFindClose(handle);
  return rc;
}

// Each call that looks a path up, through the link at `link` to a directory
// that holds the file `f` and the directory `sub`; in an order in which,
// all let through, none takes away what a later one needs.
std::vector<std::pair<std::string, std::function<KorRc()>>> CallsThrough(Services& services,
                                                                         const std::string& link) {
  const auto open = [&services](const std::string& path, OpenAction action, OpenMode mode) {
    FileHandle handle{};
    ActionTaken taken = ActionTaken::kNone;
    const KorRc rc = services.KorOpen(path, &handle, &taken, 0, 0, action, mode, nullptr);
    if (rc == kNoError) services.KorClose(handle);
    return rc;
  };
  const auto status = [&services](const std::string& path, std::uint32_t attributes) {
    FileStatus record{};
    record.attributes = attributes;
    return services.KorSetPathInfo(path, InfoLevel::kStandard, &record, kFileStatusLength, 0);
  };
  return {
      {"KorOpen to read",
       [=] { return open(link + "\\f", OpenAction::kOpenIfExists, kReadDenyNone); }},
      {"KorQueryPathInfo",
       [=, &services] {
         FileStatus record;
         return services.KorQueryPathInfo(link + "\\f", InfoLevel::kStandard, &record,
                                          kFileStatusLength);
       }},
      {"KorSetPathInfo", [=] { return status(link + "\\f", kAttrHidden); }},
      {"KorSetCurrentDir", [=, &services] { return services.KorSetCurrentDir(link); }},
      {"KorFindFirst", [=, &services] { return StartSearch(services, link + "\\sub\\*"); }},
      {"KorOpen to create",
       [=] { return open(link + "\\new", OpenAction::kCreateOrReplace, kWriteDenyAll); }},
      {"KorDelete", [=, &services] { return services.KorDelete(link + "\\f"); }},
      {"KorDeleteDir", [=, &services] { return services.KorDeleteDir(link + "\\sub"); }},
  };
}

// A link in a directory of the running user's may lead anywhere. Under Wine,
// which makes no links, the runner's links on the host stand in.
TEST_F(WindowsServicesTest, ALinkInADirectoryOfTheRunningUsersLeadsAnywhere) {
  std::string base = dir_.path().string();
  if (testing::UnderWine()) {
    const char* fixture = std::getenv("KELVARIX_LINK_FIXTURE");
    if (fixture == nullptr)
      GTEST_SKIP() << "under Wine the runner makes the links: tools/wine-tests";
    base = fixture;
  } else {
    fs::create_directories(dir_.path() / "target");
    fs::create_directories(dir_.path() / "tree");
    WriteFile(dir_ / "target/precious", "p");
    const DWORD error = MakeJunction(dir_ / "tree/link", dir_ / "target");
    if (error != ERROR_SUCCESS) GTEST_SKIP() << "cannot make a junction here: " << error;
  }
  const std::string link = base + "\\tree\\link";
  ASSERT_NE(GetFileAttributesW(Wide(link).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  FileHandle handle{};
  ASSERT_EQ(Open(link + "\\precious", OpenAction::kOpenIfExists, kReadDenyNone, &handle), kNoError);
  EXPECT_EQ(ReadRest(handle), "p");
  EXPECT_EQ(services_.KorClose(handle), kNoError);
  FileStatus status;
  EXPECT_EQ(Query(link + "\\precious", &status), kNoError);
  EXPECT_EQ(status.size, 1u);
  EXPECT_EQ(services_.KorSetCurrentDir(link), kNoError);
  EXPECT_EQ(ReadFile("precious"), "p");
  fs::current_path(dir_.path().parent_path());  // out of what is removed
}

// A link in another user's directory leads only to what that user owns:
// every call that looks the path up is refused with 5 and changes nothing,
// until what the link leads to is that user's. The link itself may be
// looked at and deleted all along, as the erase job deletes a link.
TEST_F(WindowsServicesTest, ALinkInAnotherUsersDirectoryLeadsOnlyToWhatThatUserOwns) {
  const std::string anns = dir_ / "anns", target = dir_ / "target";
  fs::create_directories(anns);
  fs::create_directories(dir_.path() / "target/sub");
  WriteFile(dir_ / "target/f", "f");
  const std::string why = GiveOwner(anns, kAnn);
  if (!why.empty()) GTEST_SKIP() << why;
  const DWORD error = MakeJunction(anns + "\\link", target);
  if (error != ERROR_SUCCESS) GTEST_SKIP() << "cannot make a junction here: " << error;
  const auto calls = CallsThrough(services_, anns + "\\link");
  const std::uint32_t attributes = testing::AttributesOf(dir_ / "target/f");
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), kErrorAccessDenied) << name;
  EXPECT_EQ(ReadFile(dir_ / "target/f"), "f");
  EXPECT_EQ(testing::AttributesOf(dir_ / "target/f"), attributes);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "target/sub"));
  EXPECT_FALSE(fs::exists(dir_.path() / "target/new"));
  FileStatus status;
  EXPECT_EQ(Query(anns + "\\link", &status), kNoError);

  ASSERT_EQ(GiveOwner(target, kAnn), "");
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), kNoError) << name;
  EXPECT_FALSE(fs::exists(dir_.path() / "target/f"));
  EXPECT_TRUE(fs::exists(dir_.path() / "target/new"));
  fs::current_path(dir_.path().parent_path());  // out of what is removed
  EXPECT_EQ(services_.KorDelete(anns + "\\link"), kNoError);
  EXPECT_FALSE(fs::exists(fs::symlink_status(anns + "\\link")));
  EXPECT_TRUE(fs::is_directory(target));
}

// What Wine can show of the rule: a host's directory that another user
// (root) owns holds links; Wine shows that owner as S-1-5-7 and the running
// user's files as the running user's. Root's link to root's own directory
// is followed; /proc/self, root's link to the process's own entry (the
// running user's), is refused, though the system itself follows it. The
// link's own status is read either way: no call that acts on the last name
// itself follows it.
struct HostLinkCase {
  const char* name;
  const char* link;       // in a directory that root owns
  const char* file;       // in what it leads to
  const char* directory;  // likewise
  bool followed;
};
void PrintTo(const HostLinkCase& c, std::ostream* os) {
  *os << c.name;
}

class WineHostLinkTest : public WindowsServicesTest,
                         public ::testing::WithParamInterface<HostLinkCase> {};

// Why the host cannot show the case, or nothing.
std::string WhyTheHostShowsNothing(const HostLinkCase& c) {
  const std::string link = c.link, parent = link.substr(0, link.find_last_of('\\') + 1);
  const DWORD attributes = GetFileAttributesW(Wide(link).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return link + " is no link on this host";
  const std::string user = TokenUserByTheSystem(), owner = OwnerByTheSystem(parent);
  const std::string leadsTo = c.followed ? owner : user;
  if (owner == user || OwnerByTheSystem(link) != leadsTo)
    return link + " does not lead from another user's directory to " +
           (c.followed ? "that user's own" : "the running user's own");
  const HANDLE file = CreateFileW(Wide(link + "\\" + c.file).c_str(), GENERIC_READ, kShareAll,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "the system cannot open " + link + "\\" + c.file;
  CloseHandle(file);
  return {};
}

TEST_P(WineHostLinkTest, TheHostsLinksFollowTheRule) {
  if (!testing::UnderWine()) GTEST_SKIP() << "a host's links and owners exist only under Wine";
  const HostLinkCase& c = GetParam();
  const std::string why = WhyTheHostShowsNothing(c);
  if (!why.empty()) GTEST_SKIP() << why;
  const KorRc expected = c.followed ? kNoError : kErrorAccessDenied;
  const std::string link = c.link;
  EXPECT_EQ(TryOpen(link + "\\" + c.file, kReadDenyNone), expected);
  // Why, at a terminal: the directory's owner limits the link. Wine tells
  // a host's link, opened as itself, as owned by what it leads to's owner.
  const std::string parent = link.substr(0, link.find_last_of('\\'));
  EXPECT_EQ(services_.DescriptionOfRefusal(kErrorAccessDenied),
            c.followed ? ""
                       : "leads only to " + NameByTheSystem(OwnerByTheSystem(parent + "\\")) +
                             "'s files: a link of " + NameByTheSystem(TokenUserByTheSystem()) +
                             "'s in " + parent);
  FileStatus status;
  EXPECT_EQ(Query(link + "\\" + c.file, &status), expected);
  EXPECT_EQ(Query(link, &status), kNoError);
  EXPECT_EQ(services_.KorSetCurrentDir(link), expected);
  EXPECT_EQ(StartSearch(services_, link + "\\" + c.directory + "\\*"), expected);
}

INSTANTIATE_TEST_SUITE_P(Host, WineHostLinkTest,
                         ::testing::Values(HostLinkCase{"RootsLinkToRootsOwn", "Z:\\lib",
                                                        "os-release", "x86_64-linux-gnu", true},
                                           HostLinkCase{"RootsLinkToTheRunningUsersOwn",
                                                        "Z:\\proc\\self", "status", "fd", false}),
                         [](const ::testing::TestParamInfo<HostLinkCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace kelvarix
