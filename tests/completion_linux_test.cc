// The bash completion (packaging/kelvarix.bash-completion): its function
// called as bash calls it, and, in a pseudo-terminal, what readline then
// makes of the words on the line. Each runs as in a shell without the
// bash-completion package and again with it loaded (its _filedir is then
// used for names); the second skips where the package is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

using testing::ProcessResult;
using testing::TempDir;

const char kBash[] = "/bin/bash";
const char kBashCompletion[] = "/usr/share/bash-completion/bash_completion";

enum class Shell { kPlain, kBashCompletion };

std::string ShellName(Shell shell) {
  return shell == Shell::kPlain ? "Plain" : "WithBashCompletion";
}

// What the shell sources before the completion: nothing, or bash-completion.
std::string Helpers(Shell shell) {
  return shell == Shell::kPlain ? "" : kBashCompletion;
}

void PrintTo(Shell shell, std::ostream* os) {
  *os << ShellName(shell);
}

bool Unavailable(Shell shell) {
  return shell == Shell::kBashCompletion && access(kBashCompletion, R_OK) != 0;
}

// Files and directories to complete, names with spaces among them.
class CompletionFixture {
 protected:
  CompletionFixture() {
    testing::WriteFile(dir_ / "my file.txt", "");
    testing::WriteFile(dir_ / "my notes", "");
    testing::WriteFile(dir_ / "plain", "");
    testing::fs::create_directory(dir_ / "desk");
    testing::fs::create_directory(dir_ / "some dir");
  }

  TempDir dir_;
};

// Sets the variables bash sets for a completion function, from the words
// before it (the last one ends at the cursor), calls _kelvarix as bash
// does, and prints whether readline was told that the words are file names,
// then the words offered. `uname -r` answers with the release given, where
// one is.
const char kCallScript[] = R"(
completion=$1 helpers=$2 fake_release=$3 COMP_LINE=$4
shift 4
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_POINT=${#COMP_LINE}
if [[ -n $helpers ]]; then source "$helpers"; fi
source "$completion"
if [[ -n $fake_release ]]; then uname() { echo "$fake_release"; }; fi
filenames=no
compopt() { if [[ $1 == -o && $2 == filenames ]]; then filenames=yes; fi; }
_kelvarix kelvarix "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
echo "$filenames"
if ((${#COMPREPLY[@]} > 0)); then printf '%s\n' "${COMPREPLY[@]}"; fi
)";

struct Offer {
  bool fileNames = false;
  std::vector<std::string> words;  // sorted: readline sorts them too
};

// `line` is COMP_LINE, the words joined by blanks where it is empty.
Offer Complete(const std::string& directory, Shell shell, const std::vector<std::string>& words,
               std::string line = {}, const std::string& release = {}) {
  if (line.empty()) {
    for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  }
  std::vector<std::string> argv = {kBash,          "--norc", "-c",
                                   kCallScript,    "bash",   KELVARIX_COMPLETION,
                                   Helpers(shell), release,  line};
  argv.insert(argv.end(), words.begin(), words.end());
  const ProcessResult run = testing::RunProcess(argv, {}, directory, 60);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.errors, "");
  std::istringstream output(run.output);
  std::string answer;
  Offer offer;
  std::getline(output, answer);
  EXPECT_TRUE(answer == "yes" || answer == "no") << run.output;
  offer.fileNames = answer == "yes";
  for (std::string word; std::getline(output, word);) offer.words.push_back(word);
  std::sort(offer.words.begin(), offer.words.end());
  return offer;
}

// Stands in a case's words for the running kernel's version.
const char kRunningVersion[] = "<running version>";

struct CompletionCase {
  const char* name;
  std::vector<std::string> words;    // COMP_WORDS; the cursor ends the last one
  std::vector<std::string> offered;  // sorted
  bool fileNames;
  std::string line = {};  // COMP_LINE where it is not the words joined by blanks
};

void PrintTo(const CompletionCase& c, std::ostream* os) {
  *os << c.name;
}

class CompletionTest : public CompletionFixture,
                       public ::testing::TestWithParam<std::tuple<CompletionCase, Shell>> {};

TEST_P(CompletionTest, OffersWhatTheArgumentUnderTheCursorTakes) {
  const auto& [c, shell] = GetParam();
  if (Unavailable(shell)) GTEST_SKIP() << "bash-completion is not installed";
  std::vector<std::string> offered = c.offered;
  std::replace(offered.begin(), offered.end(), std::string(kRunningVersion),
               testing::RunningVersionText());
  const Offer offer = Complete(dir_.path(), shell, c.words, c.line);
  EXPECT_EQ(offer.words, offered);
  EXPECT_EQ(offer.fileNames, c.fileNames);
}

const std::vector<std::string> kOptions = {"/A", "/V"};

INSTANTIATE_TEST_SUITE_P(
    Arguments, CompletionTest,
    ::testing::Combine(
        ::testing::Values(
            CompletionCase{
                "KeywordAndNamesForAnEmptyFirstWord",
                {"kelvarix", ""},
                {"ERASE_DESKTOP", "desk", "my file.txt", "my notes", "plain", "some dir"},
                true},
            CompletionCase{
                "KeywordAloneForItsStart", {"kelvarix", "ERA"}, {"ERASE_DESKTOP"}, false},
            CompletionCase{
                "NamesWithASpaceWhole", {"kelvarix", "my"}, {"my file.txt", "my notes"}, true},
            CompletionCase{"NamesWithoutTheKeywordForTheDestination",
                           {"kelvarix", "plain", ""},
                           {"desk", "my file.txt", "my notes", "plain", "some dir"},
                           true},
            CompletionCase{
                "OptionsForTheThirdArgument", {"kelvarix", "a", "b", ""}, kOptions, false},
            CompletionCase{"OptionsAfterASlash", {"kelvarix", "a", "b", "/"}, kOptions, false},
            CompletionCase{
                "DashOptionsAfterADash", {"kelvarix", "a", "b", "-"}, {"-A", "-V"}, false},
            // Each option once: what an option argument holds already is
            // not offered again.
            CompletionCase{
                "OptionsForLaterArguments", {"kelvarix", "a", "b", "/V", "x", ""}, {"/A"}, false},
            CompletionCase{"NoOptionTwice", {"kelvarix", "/vault", "b", "-va", ""}, {}, false},
            // The keyword is exact: anything else is the source of a copy.
            CompletionCase{"LowerCaseKeywordStartsACopy",
                           {"kelvarix", "erase_desktop", "b", ""},
                           kOptions,
                           false},
            CompletionCase{"DirectoriesOnlyForTheDesktop",
                           {"kelvarix", "ERASE_DESKTOP", ""},
                           {"desk", "some dir"},
                           true},
            CompletionCase{
                "ZeroForTheBootDrive", {"kelvarix", "ERASE_DESKTOP", "desk", ""}, {"0"}, false},
            CompletionCase{"ZeroAndTheKernelForTheVersion",
                           {"kelvarix", "ERASE_DESKTOP", "desk", "0", ""},
                           {"0", kRunningVersion},
                           false},
            // Bash cuts C: into two words: still one argument.
            CompletionCase{"VersionAfterADriveWithAColon",
                           {"kelvarix", "ERASE_DESKTOP", "desk", "C", ":", ""},
                           {"0", kRunningVersion},
                           false,
                           "kelvarix ERASE_DESKTOP desk C: "},
            CompletionCase{"NothingAfterTheVersion",
                           {"kelvarix", "ERASE_DESKTOP", "desk", "0", "0", ""},
                           {},
                           false}),
        ::testing::Values(Shell::kPlain, Shell::kBashCompletion)),
    [](const auto& i) {
      return std::string(std::get<0>(i.param).name) + "_" + ShellName(std::get<1>(i.param));
    });

struct ReleaseCase {
  const char* name;
  const char* release;  // as uname -r prints it
  std::vector<std::string> offered;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) {
  *os << c.name;
}

class VersionCompletionTest : public CompletionFixture,
                              public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(VersionCompletionTest, TheKernelsReleaseInTheFormTheEraseJobCompares) {
  const Offer offer =
      Complete(dir_.path(), Shell::kPlain, {"kelvarix", "ERASE_DESKTOP", "desk", "0", ""}, {},
               GetParam().release);
  EXPECT_EQ(offer.words, GetParam().offered);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, VersionCompletionTest,
    ::testing::Values(ReleaseCase{"DistributionSuffix", "6.18.44-foo", {"0", "60.18"}},
                      ReleaseCase{"OneDigitMinor", "6.8.0", {"0", "60.08"}},
                      ReleaseCase{"TwoDigitMajor", "10.2", {"0", "100.02"}},
                      ReleaseCase{"Unreadable", "unknown", {"0"}}),
    [](const auto& i) { return std::string(i.param.name); });

// An interactive bash on a pseudo-terminal of its own, started in
// `directory` after `rc` has run; killed at the end.
class Terminal {
 public:
  Terminal(const std::string& rc, const std::string& directory);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  void Type(const std::string& keys);
  // Reads until the output holds `text` or `seconds` pass; true when it does.
  bool WaitFor(const std::string& text, int seconds);
  const std::string& output() const { return output_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string output_;
};

Terminal::Terminal(const std::string& rc, const std::string& directory) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) throw std::runtime_error("no pseudo-terminal");
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    close(master_);
    throw std::runtime_error("the pseudo-terminal cannot be opened to a child");
  }
  const std::string slave = ptsname(master_);
  // Readline's settings are its defaults: no inputrc of the machine's.
  std::vector<std::string> environment = {"TERM=dumb", "INPUTRC=/dev/null", "HOME=" + directory,
                                          "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {kBash, "--rcfile", rc, "-i"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    close(master_);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // The new session's first terminal becomes its controlling one.
    const int tty = setsid() < 0 ? -1 : open(slave.c_str(), O_RDWR);
    if (tty < 0 || dup2(tty, 0) < 0 || dup2(tty, 1) < 0 || dup2(tty, 2) < 0 ||
        chdir(directory.c_str()) != 0) {
      _exit(127);
    }
    execve(kBash, argv.data(), envp.data());
    _exit(127);
  }
}

Terminal::~Terminal() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

void Terminal::Type(const std::string& keys) {
  ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

bool Terminal::WaitFor(const std::string& text, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd ready = {master_, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;  // the shell is gone
    output_.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// Control-X P prints the line being edited between [[ and ]].
const char kTerminalRc[] = R"(
PS1='ready> '
unset HISTFILE
bind 'set bell-style none'
if [[ -n $KELVARIX_HELPERS ]]; then source "$KELVARIX_HELPERS"; fi
source "$KELVARIX_COMPLETION"
bind -x '"\C-xp": printf "\n[[%s]]\n" "$READLINE_LINE"'
)";

struct TypingCase {
  const char* name;
  std::string typed;  // before the tab
  std::string line;   // after it
};

void PrintTo(const TypingCase& c, std::ostream* os) {
  *os << c.name;
}

class TypedCompletionTest : public CompletionFixture,
                            public ::testing::TestWithParam<std::tuple<TypingCase, Shell>> {};

TEST_P(TypedCompletionTest, ATabLeavesTheLineAsABashUserExpects) {
  const auto& [c, shell] = GetParam();
  if (Unavailable(shell)) GTEST_SKIP() << "bash-completion is not installed";
  const std::string rc = dir_ / "rc";
  testing::WriteFile(rc, "KELVARIX_HELPERS='" + Helpers(shell) + "'\nKELVARIX_COMPLETION='" +
                             KELVARIX_COMPLETION + "'\n" + kTerminalRc);
  Terminal terminal(rc, dir_.path());
  ASSERT_TRUE(terminal.WaitFor("ready> ", 30)) << terminal.output();
  terminal.Type(c.typed + "\t\x18p");
  ASSERT_TRUE(terminal.WaitFor("]]", 30)) << terminal.output();
  const std::string& output = terminal.output();
  const std::size_t start = output.rfind("[[") + 2;
  EXPECT_EQ(output.substr(start, output.rfind("]]") - start), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TypedCompletionTest,
    ::testing::Combine(
        ::testing::Values(
            TypingCase{"EscapedSpace", "kelvarix my\\ f", "kelvarix my\\ file.txt "},
            TypingCase{"DoubleQuotedName", "kelvarix \"my f", "kelvarix \"my file.txt\" "},
            TypingCase{"SingleQuotedName", "kelvarix 'my f", "kelvarix 'my file.txt' "},
            TypingCase{"DirectoryWithASpace", "kelvarix ERASE_DESKTOP so",
                       "kelvarix ERASE_DESKTOP some\\ dir/"},
            // Only 0 starts with 0: a kernel's version is 10.00 or more.
            TypingCase{"VersionAfterADriveWithAColon", "kelvarix ERASE_DESKTOP desk C: 0",
                       "kelvarix ERASE_DESKTOP desk C: 0 "}),
        ::testing::Values(Shell::kPlain, Shell::kBashCompletion)),
    [](const auto& i) {
      return std::string(std::get<0>(i.param).name) + "_" + ShellName(std::get<1>(i.param));
    });

}  // namespace
}  // namespace kelvarix
