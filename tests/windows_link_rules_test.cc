// The Windows rules for links that a user planted, and the owners they go
// by: owners and the process's user as the system reports them, which link
// an administrator is led through, and which directory a removal enters.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows/link_rules.h"
#include "platform/windows/owners.h"
#include "platform/windows/status_access.h"
#include "tests/test_support.h"
#include "tests/windows_owners_fixture.h"
#include "tests/windows_services_fixture.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

TEST(WindowsOwnersTest, OwnersAndTheProcessUserAreThoseTheSystemReports) {
  std::wstring user;
  ASSERT_TRUE(ProcessUser(&user));
  EXPECT_EQ(Text(user), TokenUserByTheSystem());
  TempDir dir;
  WriteFile(dir / "f", "f");
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  // Under Wine a host file of another user (root's) has an owner of its
  // own, S-1-5-7; the others are the running user's there.
  for (const std::string& path :
       {dir / "f", dir.path().string(), Text(system), std::string("Z:\\etc\\passwd")}) {
    if (GetFileAttributesW(Wide(path).c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    const HANDLE file = CreateFileW(Wide(path).c_str(), READ_CONTROL, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
    std::wstring owner;
    EXPECT_TRUE(OwnerOf(file, &owner)) << path;
    CloseHandle(file);
    EXPECT_EQ(Text(owner), OwnerByTheSystem(path)) << path;
  }
}

// Which hand limits a link that is not followed: the directory's owner or
// the link's own, or the directory's owner, which the system does not tell.
enum class Limit { kNone, kDirectoryOwner, kLinkOwner, kDirectoryNotTold };

struct LinkRuleCase {
  const char* name;
  const wchar_t* directory;
  const wchar_t* link;
  const wchar_t* target;
  Limit limit;
};
void PrintTo(const LinkRuleCase& c, std::ostream* os) {
  *os << c.name;
}

class LinkRuleTest : public ::testing::TestWithParam<LinkRuleCase> {};

// Where a link is not followed, the description a person gets says whose hand
// limits it, whose link it is and where.
TEST_P(LinkRuleTest, ALinkLeadsOnlyToWhatTheOwnersWhoHadAHandInItOwn) {
  const LinkRuleCase& c = GetParam();
  const LinkOwners owners{kAdmin, c.directory, c.link, c.target};
  EXPECT_EQ(MayFollowLink(owners), c.limit == Limit::kNone);
  const std::wstring directory = L"C:\\Users\\ann", link = directory + L"\\link";
  const std::optional<Refusal> why = RefusalOfLink(directory, link, owners);
  ASSERT_EQ(why.has_value(), c.limit != Limit::kNone);
  if (!why) return;
  const auto texts = [](const Refusal& refusal) {
    std::vector<std::wstring> values;
    for (const RefusalValue& value : refusal.values) values.push_back(value.text);
    return values;
  };
  if (c.limit == Limit::kDirectoryNotTold) {
    EXPECT_EQ(why->kind, RefusalKind::kOwnerNotTold);
    EXPECT_EQ(texts(*why), std::vector<std::wstring>{directory});
    return;
  }
  EXPECT_EQ(why->kind, RefusalKind::kLinkLedElsewhere);
  const std::wstring limit = c.limit == Limit::kDirectoryOwner ? c.directory : c.link;
  EXPECT_EQ(texts(*why), (std::vector<std::wstring>{limit, c.link, directory}));
}

INSTANTIATE_TEST_SUITE_P(
    Owners, LinkRuleTest,
    ::testing::Values(
        LinkRuleCase{"TheUsersOwnLinkInTheUsersOwnDirectory", kAdmin, kAdmin, kSystem,
                     Limit::kNone},
        LinkRuleCase{"ASystemLinkInASystemDirectory", kTrustedInstaller, kAdministrators, kBob,
                     Limit::kNone},
        LinkRuleCase{"AnnsLinkToWhatAnnOwns", kAnn, kAnn, kAnn, Limit::kNone},
        LinkRuleCase{"AnnsLinkToASystemFile", kAnn, kAnn, kTrustedInstaller,
                     Limit::kDirectoryOwner},
        LinkRuleCase{"AnnsLinkToTheAdministratorsOwn", kAnn, kAnn, kAdmin, Limit::kDirectoryOwner},
        LinkRuleCase{"TheAdministratorsLinkInAnnsDirectoryToAnns", kAnn, kAdmin, kAnn,
                     Limit::kNone},
        LinkRuleCase{"TheAdministratorsLinkInAnnsDirectoryToBobs", kAnn, kAdmin, kBob,
                     Limit::kDirectoryOwner},
        LinkRuleCase{"BobsLinkInAnnsDirectory", kAnn, kBob, kAnn, Limit::kLinkOwner},
        LinkRuleCase{"AnnsLinkInASharedSystemDirectoryToAnns", kSystem, kAnn, kAnn, Limit::kNone},
        LinkRuleCase{"AnnsLinkInASharedSystemDirectoryToTheSystem", kSystem, kAnn, kSystem,
                     Limit::kLinkOwner},
        LinkRuleCase{"ADanglingLinkInAnnsDirectory", kAnn, kAnn, kNobody, Limit::kDirectoryOwner},
        LinkRuleCase{"ADanglingLinkInTheUsersOwnDirectory", kAdmin, kAdmin, kNobody, Limit::kNone},
        LinkRuleCase{"ADirectoryWhoseOwnerIsNotTold", kNobody, kAdmin, kNobody,
                     Limit::kDirectoryNotTold},
        LinkRuleCase{"UnderWineAnotherUsersLinkToThatUsersOwn", kWineOther, kWineOther, kWineOther,
                     Limit::kNone},
        LinkRuleCase{"UnderWineAnotherUsersLinkToTheUsersOwn", kWineOther, kAdmin, kAdmin,
                     Limit::kDirectoryOwner}),
    [](const ::testing::TestParamInfo<LinkRuleCase>& info) { return info.param.name; });

// Which directories a tree removal enters, as the rule decides it for an
// administrator: what ann's directory holds must be ann's.
struct EnterRuleCase {
  const char* name;
  const wchar_t* holder;
  const wchar_t* directory;
  bool enters;
};
void PrintTo(const EnterRuleCase& c, std::ostream* os) {
  *os << c.name;
}

class EnterRuleTest : public ::testing::TestWithParam<EnterRuleCase> {};

TEST_P(EnterRuleTest, ADirectoryIsEnteredOnlyWhereItsHolderCouldHaveEmptiedIt) {
  const EnterRuleCase& c = GetParam();
  EXPECT_EQ(MayEnterDirectory(kAdmin, c.holder, c.directory), c.enters);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, EnterRuleTest,
    ::testing::Values(EnterRuleCase{"AnnsFolderInAnnsDesktop", kAnn, kAnn, true},
                      EnterRuleCase{"TheAdministratorsFolderInAnnsDesktop", kAnn, kAdmin, false},
                      EnterRuleCase{"ASystemFolderInAnnsDirectory", kAnn, kSystem, false},
                      EnterRuleCase{"BobsFolderInAnnsDesktop", kAnn, kBob, false},
                      EnterRuleCase{"AFolderWhoseOwnerIsNotToldInAnns", kAnn, kNobody, false},
                      EnterRuleCase{"AnnsFolderInTheAdministratorsDirectory", kAdmin, kAnn, true},
                      EnterRuleCase{"BobsFolderInASystemDirectory", kAdministrators, kBob, true},
                      EnterRuleCase{"AnyFolderWhereNoOwnerIsTold", kNobody, kBob, true}),
    [](const ::testing::TestParamInfo<EnterRuleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvarix
