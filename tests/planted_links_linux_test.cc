// Links and hard links that an ordinary user planted, met by the program
// that root runs, as a restore runs it: each attack beside the legitimate
// case that must keep working. The user nobody plants the links beforehand;
// root runs the real program; root's own files must come out untouched
// every time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "tests/planted_places_linux.h"
#include "tests/test_support_linux.h"
#include "tests/untouched_linux.h"

namespace kelvarix {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Who plants: the user (nobody), root, or another user.
enum class Planter { kUser, kRoot, kOtherUser };

struct PlantedCase {
  const char* name;
  std::function<void(const Places&)> plant;
  Planter planter;
  // The program's arguments; an erase is answered YES.
  std::function<std::vector<std::string>(const Places&)> arguments;
  int exitStatus;
  const char* said;  // what the output must hold, if anything
  // What the case leaves besides root's files untouched.
  std::function<void(const Places&)> check;
  // For a refusal: what a person at a terminal is told after the report,
  // which rule refused it and whose link (or file, or folder) it met where.
  std::function<std::string(const Places&)> description;
};
void PrintTo(const PlantedCase& c, std::ostream* os) {
  *os << c.name;
}

void HardLink(const std::string& target, const std::string& at) {
  if (link(target.c_str(), at.c_str()) != 0) throw errno;
}

class PlantedLinkTest : public PlacesTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedLinkTest, RootIsNeverLedToWhatTheUserCouldNotChange) {
  const PlantedCase& c = GetParam();
  const auto plant = [&] { c.plant(places_); };
  switch (c.planter) {
    case Planter::kRoot: plant(); break;
    case Planter::kUser: ASSERT_TRUE(testing::RunInChildAsNobody(plant)); break;
    case Planter::kOtherUser:
      ASSERT_TRUE(testing::RunInChildAs(testing::kOtherUser, testing::kOtherGroup, plant));
      break;
  }
  std::vector<std::string> command = c.arguments(places_);
  const bool erase = command.front() == "ERASE_DESKTOP";
  command.insert(command.begin(), KELVARIX_BINARY);
  const testing::ProcessResult run = testing::RunProcess(command, erase ? "YES\n" : "");
  EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output;
  EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
  for (const testing::Untouched& file : rootsFiles_) file.Check();
  for (const testing::Untouched& file : othersFile_) file.Check();
  if (c.check) c.check(places_);
  if (!c.description) return;

  // The same refusal at a terminal, beside the same run into a pipe (the
  // first run may have removed what an erase reached before it).
  const std::string input = erase ? "YES\n" : "";
  const testing::ProcessResult seen = testing::RunOnATerminal(command, input);
  const testing::ProcessResult piped = testing::RunOnATerminal(command, input, {}, false);
  EXPECT_EQ(testing::ScreenOf(seen.errors), c.description(places_) + "\n");
  EXPECT_EQ(piped.errors, "");
  EXPECT_EQ(seen.output, piped.output);
  EXPECT_EQ(seen.exitStatus, c.exitStatus);
  EXPECT_EQ(piped.exitStatus, c.exitStatus);
  for (const testing::Untouched& file : rootsFiles_) file.Check();
  for (const testing::Untouched& file : othersFile_) file.Check();
}

const PlantedCase kPlantedCases[] = {
    // ---- The attacks ----
    {"EraseThroughAUsersLinkToRootsDirectory",
     [](const Places& p) { Link(p.roots, p.home + "/cfg"); }, Planter::kUser,
     [](const Places& p) { return Erase(p.home + "/cfg/desk"); }, 254, "KorSetCurrentDir rc = 5.",
     nullptr,
     [](const Places& p) {
       return Said("leads only to nobody's files: a link of nobody's in " + p.home,
                   p.home + "/cfg/desk");
     }},
    {"CopyOntoAUsersLinkToRootsFile",
     [](const Places& p) { Link(p.roots + "/config", p.home + "/app.ini"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.home + "/app.ini"};
     },
     14, "KorOpen rc = 5.", nullptr,
     [](const Places& p) {
       return Said("leads only to nobody's files: a link of nobody's in " + p.home,
                   p.home + "/app.ini");
     }},
    {"CopyFromAUsersLinkToRootsSecretOntoHerFile",
     [](const Places& p) { Link(p.roots + "/secret", p.home + "/lnk"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/lnk", p.home + "/mine"};
     },
     1, "KorOpen rc = 5.",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.home + "/mine"), "the user's own file"); },
     [](const Places& p) {
       return Said("leads only to nobody's files: a link of nobody's in " + p.home,
                   p.home + "/lnk");
     }},
    {"CopyFromAUsersLinkInAStickyDirectory",
     [](const Places& p) { Link(p.roots + "/config", p.sticky + "/l"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.sticky + "/l", p.top + "/out"};
     },
     1, "KorOpen rc = 5.", [](const Places& p) { EXPECT_FALSE(fs::exists(p.top + "/out")); },
     [](const Places& p) {
       return Said("not followed as root: a link of nobody's in " + p.sticky, p.sticky + "/l");
     }},
    {"CopyOntoRootsFileHardLinkedByAUser",
     [](const Places& p) { HardLink(p.roots + "/shared", p.home + "/hl"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.home + "/hl"};
     },
     14, "KorOpen rc = 5.", nullptr,
     [](const Places& p) {
       return Said("a file of root's with 2 names, which nobody's directory does not vouch for",
                   p.home + "/hl");
     }},
    {"CopyFromRootsFileHardLinkedByAUser",
     [](const Places& p) { HardLink(p.roots + "/shared", p.home + "/hs"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/hs", p.home + "/out"};
     },
     1, "KorOpen rc = 5.", [](const Places& p) { EXPECT_FALSE(fs::exists(p.home + "/out")); },
     [](const Places& p) {
       return Said("a file of root's with 2 names, which nobody's directory does not vouch for",
                   p.home + "/hs");
     }},
    {"DotDotClimbingAboveWhereAUsersLinkLed",
     [](const Places& p) { Link(p.roots + "/area/hers", p.home + "/l"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/l/../secret", p.home + "/out"};
     },
     1, "KorOpen rc = 5.", [](const Places& p) { EXPECT_FALSE(fs::exists(p.home + "/out")); },
     [](const Places& p) {
       return Said(
           "a \"..\" after it leads only to nobody's directories: a link of nobody's in " + p.home,
           p.home + "/l/../secret");
     }},
    {"CopyOntoAnotherUsersLinkToHerFileInHerSharedDirectory",
     [](const Places& p) { Link("hers.txt", p.shared + "/out.txt"); }, Planter::kOtherUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.shared + "/out.txt"};
     },
     14, "KorOpen rc = 5.",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.shared + "/hers.txt"), "her shared file"); },
     [](const Places& p) {
       return Said("leads nowhere from nobody's directory: a link of user 12345's in " + p.shared,
                   p.shared + "/out.txt");
     }},
    {"CopyOntoAGroupMembersLinkToRootsFileInRootsGroupDirectory",
     [](const Places& p) { Link(p.roots + "/config", p.group + "/app.ini"); }, Planter::kOtherUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.group + "/app.ini"};
     },
     14, "KorOpen rc = 5.", nullptr,
     [](const Places& p) {
       return Said("leads only to user 12345's files: a link of user 12345's in " + p.group,
                   p.group + "/app.ini");
     }},
    {"CopyOntoAnotherUsersFileHardLinkedIntoTheStickyDirectory",
     [](const Places& p) { HardLink(p.others + "/theirs", p.sticky + "/hl"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.sticky + "/hl"};
     },
     14, "KorOpen rc = 5.", nullptr,
     [](const Places& p) {
       return Said("a file of user 12345's with 2 names, which root's directory does not vouch for",
                   p.sticky + "/hl");
     }},
    {"EraseOfRootsFolderTheUserRenamedToHerDesktopsName",
     [](const Places& p) {
       if (rename((p.home + "/backup").c_str(), (p.home + "/desk").c_str()) != 0) throw errno;
     },
     Planter::kUser, [](const Places& p) { return Erase(p.home + "/desk"); }, 201,
     "KorFindFirst rc = 5.",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.home + "/desk/data"), "root's backup"); },
     [](const Places& p) {
       return Said("not entered: a directory of root's in a directory of nobody's",
                   p.home + "/desk");
     }},
    {"EraseOfADesktopHoldingAFolderOfRoots",
     [](const Places& p) {
       fs::create_directory(p.home + "/real/desk/folder");
       WriteFile(p.home + "/real/desk/folder/data", "root's file");
       chmod((p.home + "/real/desk/folder").c_str(), 0700);
     },
     Planter::kRoot, [](const Places& p) { return Erase(p.home + "/real/desk"); }, 201,
     "KorFindFirst rc = 5.",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.home + "/real/desk/folder/data"), "root's file"); },
     [](const Places& p) {
       return Said("not entered: a directory of root's in a directory of nobody's",
                   p.home + "/real/desk\\folder");
     }},
    // ---- What must keep working ----
    {"EraseThroughAUsersLinkToHerOwnDirectory",
     [](const Places& p) { Link("real", p.home + "/cfg"); }, Planter::kUser,
     [](const Places& p) { return Erase(p.home + "/cfg/desk"); }, 199, "deleted successfully",
     [](const Places& p) { EXPECT_FALSE(fs::exists(p.home + "/real/desk")); }, nullptr},
    {"EraseThroughRootsLinkToAUsersDirectory",
     [](const Places& p) { Link(p.home, p.top + "/homes"); }, Planter::kRoot,
     [](const Places& p) { return Erase(p.top + "/homes/real/desk"); }, 199, "deleted successfully",
     [](const Places& p) { EXPECT_FALSE(fs::exists(p.home + "/real/desk")); }, nullptr},
    {"CopyOntoAUsersLinkToHerOwnFile",
     [](const Places& p) { Link(p.home + "/mine", p.home + "/app.ini"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.home + "/app.ini"};
     },
     100, "", [](const Places& p) { EXPECT_EQ(ReadFile(p.home + "/mine"), "the user's text"); },
     nullptr},
    {"CopyFromAUsersLinkToHerOwnFile", [](const Places& p) { Link("mine", p.home + "/lnk"); },
     Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/lnk", p.top + "/out"};
     },
     100, "", [](const Places& p) { EXPECT_EQ(ReadFile(p.top + "/out"), "the user's own file"); },
     nullptr},
    {"CopyFromRootsLinkInAStickyDirectory",
     [](const Places& p) { Link(p.roots + "/config", p.sticky + "/l"); }, Planter::kRoot,
     [](const Places& p) {
       return std::vector<std::string>{p.sticky + "/l", p.top + "/out"};
     },
     100, "", [](const Places& p) { EXPECT_EQ(ReadFile(p.top + "/out"), "root's config"); },
     nullptr},
    {"CopyOntoAUsersOwnHardLinks",
     [](const Places& p) { HardLink(p.home + "/mine", p.home + "/mine2"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.home + "/mine2"};
     },
     100, "", [](const Places& p) { EXPECT_EQ(ReadFile(p.home + "/mine"), "the user's text"); },
     nullptr},
    {"DotDotWithinWhereAUsersLinkLed", [](const Places& p) { Link("real", p.home + "/l"); },
     Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/l/desk/../desk/file", p.top + "/out"};
     },
     100, "", [](const Places& p) { EXPECT_EQ(ReadFile(p.top + "/out"), "in the user's desktop"); },
     nullptr},
    {"CopyOntoAUsersOwnLinkInHerSharedDirectory",
     [](const Places& p) { Link("own.txt", p.shared + "/out.txt"); }, Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.shared + "/out.txt"};
     },
     100, "",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.shared + "/own.txt"), "the user's text"); },
     nullptr},
    {"CopyOntoAUsersOwnHardLinksInHerSharedDirectory",
     [](const Places& p) { HardLink(p.shared + "/own.txt", p.shared + "/own2.txt"); },
     Planter::kUser,
     [](const Places& p) {
       return std::vector<std::string>{p.home + "/src", p.shared + "/own2.txt"};
     },
     100, "",
     [](const Places& p) { EXPECT_EQ(ReadFile(p.shared + "/own.txt"), "the user's text"); },
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlantedLinkTest, ::testing::ValuesIn(kPlantedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvarix
