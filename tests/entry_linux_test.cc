// The command line end to end on Linux alone: drive paths over a drive
// root of the test's own, links, bad input of every kind, signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/entry.h"
#include "core/result_codes.h"
#include "platform/console.h"
#include "platform/fault_services.h"
#include "platform/terminal.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;

ProcessResult Kelvarix(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), KELVARIX_BINARY);
  return RunProcess(args, input);
}

const std::string kSkips =
    "\aKELVARIX:  No boot drive was passed.  TARNHUB checking will be skipped.\n"
    "\aKELVARIX:  No Zyl version was passed.  Version checking will be skipped.\n";

std::string PromptFor(const std::string& desktop) {
  return testing::ExpectedPrompt(desktop);
}

TEST(DispatchTest, APathOfThousandsOfCharactersIsReportedWhole) {
  TempDir dir;
  const std::string source = dir / std::string(6000, 's');
  const ProcessResult run = Kelvarix({source, dir / "b"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "\a\nKELVARIX error 1: Open of \"" + source +
                            "\" for reading failed.\n                  KorOpen rc = 206.\n");
}

// A layer that cannot open what it needs must not answer every call with a
// made-up code: the program ends before any job, and says why.
TEST(StartTest, AProgramWhoseLayerCannotStartEndsBeforeAnyJobAndSaysWhy) {
  TempDir dir;
  const std::string root = dir / "no-such-root";
  const ProcessResult run = RunProcess({KELVARIX_ROOTED_BINARY, root, "ERASE_DESKTOP", "C:\\D"});
  EXPECT_EQ(run.exitStatus, 255);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors,
            "kelvarix: cannot open the drive root " + root + ": No such file or directory\n");
}

// The erase job end to end, over a drive root of the test's own.
class EraseEndToEndTest : public ::testing::Test {
 protected:
  EraseEndToEndTest() {
    testing::fs::create_directories(Drive() + "/DESKTOP/sub");
    testing::WriteFile(Drive() + "/DESKTOP/f", "f");
    testing::WriteFile(Drive() + "/DESKTOP/sub/g", "g");
  }
  std::string Drive() const { return dir_ / "drive"; }
  ProcessResult Rooted(std::vector<std::string> args, const std::string& input,
                       const std::string& directory = {}) {
    args.insert(args.begin(), {KELVARIX_ROOTED_BINARY, Drive()});
    return RunProcess(args, input, directory);
  }

  TempDir dir_;
};

TEST_F(EraseEndToEndTest, ARemovedTreePrintsProgressTheCountLineAndTheReport) {
  const ProcessResult run = Rooted({"ERASE_DESKTOP", "C:\\DESKTOP", "0", "0", "ignored"}, "yes\n");
  EXPECT_EQ(run.exitStatus, 199);
  EXPECT_EQ(run.output, kSkips + PromptFor("C:\\DESKTOP") +
                            "Erase -------> C:\\DESKTOP\\f\n"
                            "Erase -------> C:\\DESKTOP\\sub\\g\n"
                            "RD ======> C:\\DESKTOP\\sub\n"
                            "RD ======> C:\\DESKTOP\n"
                            ".......................... KorFind count = 9\n"
                            "\nKELVARIX:  Desktop has been deleted successfully.\n\n");
  EXPECT_FALSE(testing::fs::exists(Drive() + "/DESKTOP"));
}

TEST_F(EraseEndToEndTest, ADeclinedEraseHasNoCountLineAndReports200) {
  const ProcessResult run = Rooted({"ERASE_DESKTOP", "C:\\DESKTOP"}, "No thanks\n");
  EXPECT_EQ(run.exitStatus, 200);
  EXPECT_EQ(run.output, kSkips + PromptFor("C:\\DESKTOP") +
                            "\nKELVARIX:  Delete of Desktop has been canceled by user.\n");
  EXPECT_TRUE(testing::fs::exists(Drive() + "/DESKTOP/sub/g"));
}

TEST_F(EraseEndToEndTest, ARefusedVersionExitsWith45AndNoReport) {
  const ProcessResult run =
      RunProcess({KELVARIX_BINARY, "ERASE_DESKTOP", Drive() + "/DESKTOP", "0", "20.40"}, "YES\n");
  EXPECT_EQ(run.exitStatus, 45);  // 301 in 8 bits
  EXPECT_EQ(run.output.rfind("\aKELVARIX:  No boot drive", 0), 0u);
  EXPECT_NE(run.output.find("CARVELON time = 20.40\n"), std::string::npos);
  const std::string note = "Note that \"Zyl 20.xx\" internally means \"Zyl 2.xx\" externally.\n";
  EXPECT_EQ(run.output.substr(run.output.size() - note.size()), note);  // and no report after
  EXPECT_TRUE(testing::fs::exists(Drive() + "/DESKTOP/sub/g"));
}

TEST_F(EraseEndToEndTest, ARelativeDesktopIsTheOneUnderTheStartDirectory) {
  // After the existence test the current directory is the drive's root,
  // where a namesake waits: it must survive.
  const std::string start = dir_ / "start";
  testing::fs::create_directories(start + "/DESKTOP");
  testing::WriteFile(start + "/DESKTOP/mine", "mine");
  const ProcessResult run = Rooted({"ERASE_DESKTOP", "DESKTOP"}, "YES\n", start);
  EXPECT_EQ(run.exitStatus, 199);
  EXPECT_NE(run.output.find("Erase -------> DESKTOP\\mine\n"), std::string::npos);
  EXPECT_FALSE(testing::fs::exists(start + "/DESKTOP"));
  EXPECT_TRUE(testing::fs::exists(Drive() + "/DESKTOP/sub/g"));
}

TEST_F(EraseEndToEndTest, AnAbsentDesktopPrintsItsTwoLinesAndNoCountLine) {
  const ProcessResult run = Rooted({"ERASE_DESKTOP", "C:\\GONE"}, "");
  EXPECT_EQ(run.exitStatus, 199);
  EXPECT_EQ(run.output, kSkips +
                            "KELVARIX:  Directory \"C:\\GONE\" does not exist.\n"
                            "           It is assumed you have already erased it.\n\n");
}

TEST_F(EraseEndToEndTest, ADesktopLinkSpelledWithATrailingSlashIsNotFollowed) {
  testing::fs::create_directories(dir_ / "target");
  testing::WriteFile(dir_ / "target/precious", "precious");
  ASSERT_EQ(symlink((dir_ / "target").c_str(), (dir_ / "desklink").c_str()), 0);
  const std::string desktop = dir_ / "desklink/";  // as tab completion leaves it
  const ProcessResult run =
      RunProcess({KELVARIX_BINARY, "ERASE_DESKTOP", desktop, "0", "0"}, "YES\n");
  EXPECT_EQ(run.exitStatus, 201);
  EXPECT_EQ(run.output, kSkips + PromptFor(desktop) + "\nKELVARIX:  Unable to scan \"" + desktop +
                            "\\*.*\".  Does this directory exist?\n"
                            ".......................... KorFind count = 1\n"
                            "\a\nKELVARIX error 201: KorFindFirst rc = 3.\n");
  EXPECT_EQ(testing::ReadFile(dir_ / "target/precious"), "precious");
}

TEST_F(EraseEndToEndTest, TheWholePromptReachesAPipeBeforeTheAnswerIsRead) {
  testing::InteractiveProcess tool(
      {KELVARIX_ROOTED_BINARY, Drive(), "ERASE_DESKTOP", "C:\\DESKTOP", "0", "0"});
  ASSERT_TRUE(tool.WaitForOutput(PromptFor("C:\\DESKTOP"), 20)) << tool.output();
  tool.Type("NO\n");
  const ProcessResult run = tool.Finish();
  EXPECT_EQ(run.exitStatus, 200);
  EXPECT_EQ(run.output, kSkips + PromptFor("C:\\DESKTOP") +
                            "\nKELVARIX:  Delete of Desktop has been canceled by user.\n");
}

}  // namespace
}  // namespace kelvarix

namespace kelvarix {
namespace {

// ---- Bad input at the command line ----

const std::string k18 = std::string(18, ' '), k19 = std::string(19, ' ');

std::string SourceFailed(const std::string& path, int rc) {
  return "\a\nKELVARIX error 1: Open of \"" + path + "\" for reading failed.\n" + k18 +
         "KorOpen rc = " + std::to_string(rc) + ".\n";
}
std::string DestinationFailed(const std::string& path, int rc) {
  return "\a\nKELVARIX error 2: Open of \"" + path + "\" for writing failed.\n" + k18 +
         "KorOpen rc = " + std::to_string(rc) + ".\n";
}
std::string ProbeFailed(const std::string& path, int rc) {
  return "\a\nKELVARIX error 14: Open (READONLY) failed for \"" + path + "\".\n" + k19 +
         "KorOpen rc = " + std::to_string(rc) + ".\n";
}
std::string Absent(const std::string& desktop) {
  return kSkips + "KELVARIX:  Directory \"" + desktop + "\" does not exist.\n" +
         "           It is assumed you have already erased it.\n\n";
}
std::string Declined(const std::string& answer) {
  return kSkips + PromptFor("desk") + "\n*** ERROR ***   \"" + answer +
         "\" is neither \"YES\" nor \"NO\".  \"NO\" is assumed.\n" +
         "\nKELVARIX:  Delete of Desktop has been canceled by user.\n";
}

struct BadInput {
  const char* name;
  std::vector<std::string> args;  // run in a directory holding a file "src",
                                  // a directory "desk", a FIFO "fifo"
  std::string input;
  int exitStatus;
  std::string output;
  std::set<std::string> created;  // new names in that directory afterwards
};
void PrintTo(const BadInput& c, std::ostream* os) {
  *os << c.name;
}

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

std::set<std::string> Names(const testing::fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : testing::fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST_P(BadInputTest, EndsWithADefinedCodeAndMessageAndWritesNothingElse) {
  TempDir dir;
  testing::WriteFile(dir / "src", "source");
  testing::fs::create_directories(dir / "desk/sub");
  testing::WriteFile(dir / "desk/sub/f", "keep");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::set<std::string> expected = Names(dir.path());
  expected.insert(GetParam().created.begin(), GetParam().created.end());

  std::vector<std::string> args = GetParam().args;
  args.insert(args.begin(), KELVARIX_BINARY);
  const ProcessResult run = RunProcess(args, GetParam().input, dir.path(), 60);
  EXPECT_EQ(run.exitStatus, GetParam().exitStatus);
  EXPECT_EQ(run.output, GetParam().output);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(Names(dir.path()), expected);
  EXPECT_EQ(testing::ReadFile(dir / "desk/sub/f"), "keep");
  EXPECT_EQ(testing::ReadFile(dir / "src"), "source");
}

const std::string kLong(100000, 'L');
const std::string kBinary = "\x80\xff\x01\x1b[31m\t\x7f";

std::vector<std::string> ManyOptions() {
  std::vector<std::string> args = {"src", "dst"};
  for (int i = 0; i < 400; ++i) args.push_back(i % 2 ? "/x" : "junk");
  args.push_back("-v");
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadInputTest,
    ::testing::Values(
        BadInput{"EmptyArguments", {"", ""}, "", 1, SourceFailed("", 110), {}},
        BadInput{"EmptyDestination", {"src", ""}, "", 2, DestinationFailed("", 2), {}},
        BadInput{"EmptyDesktop", {"ERASE_DESKTOP", ""}, "YES\n", 199, Absent(""), {}},
        BadInput{"LongSource", {kLong, "dst"}, "", 1, SourceFailed(kLong, 206), {}},
        BadInput{"LongDestination", {"src", kLong}, "", 14, ProbeFailed(kLong, 206), {}},
        BadInput{"LongDesktop",
                 {"ERASE_DESKTOP", kLong},
                 "YES\n",
                 254,
                 kSkips + "\a\nKELVARIX error 254: KorSetCurrentDir rc = 206.\n",
                 {}},
        BadInput{"BinaryInPaths", {kBinary, "dst"}, "", 1, SourceFailed(kBinary, 110), {}},
        BadInput{"FormatsInPaths", {"src", "%n%s%x/dst"}, "", 14, ProbeFailed("%n%s%x/dst", 3), {}},
        BadInput{"BinaryAnswer",
                 {"ERASE_DESKTOP", "desk"},
                 "\x80\xff\x07\x1b\n",
                 200,
                 Declined("\x80\xff\x07\x1b"),
                 {}},
        BadInput{"AnswerWithNul",
                 {"ERASE_DESKTOP", "desk"},
                 std::string("Y\0ES\n", 5),
                 200,
                 Declined(std::string("Y\0ES", 4)),
                 {}},
        BadInput{"MegabyteAnswer",
                 {"ERASE_DESKTOP", "desk"},
                 std::string(1 << 20, 'y'),
                 200,
                 Declined(std::string(20, 'Y')),
                 {}},
        BadInput{"HundredsOfOptions", ManyOptions(), "", 100, "", {"dst"}},
        BadInput{"DestinationIsADirectory", {"src", "desk"}, "", 14, ProbeFailed("desk", 5), {}},
        BadInput{
            "DestinationIsADevice", {"src", "/dev/null"}, "", 14, ProbeFailed("/dev/null", 5), {}},
        BadInput{"DestinationIsAFifo", {"src", "fifo"}, "", 14, ProbeFailed("fifo", 5), {}},
        BadInput{"SourceIsAFifo", {"fifo", "dst"}, "", 1, SourceFailed("fifo", 5), {}},
        BadInput{"SourceIsAnEndlessDevice",
                 {"/dev/zero", "dst"},
                 "",
                 1,
                 SourceFailed("/dev/zero", 5),
                 {}},
        BadInput{"DesktopIsAFile", {"ERASE_DESKTOP", "src"}, "YES\n", 199, Absent("src"), {}},
        BadInput{"DesktopIsADevice",
                 {"ERASE_DESKTOP", "/dev/null"},
                 "YES\n",
                 199,
                 Absent("/dev/null"),
                 {}},
        BadInput{"DesktopIsAFifo", {"ERASE_DESKTOP", "fifo"}, "YES\n", 199, Absent("fifo"), {}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kelvarix
namespace kelvarix {
namespace {

// ---- Interruptions: Ctrl-C, a request to terminate, a closed terminal ----

struct InterruptCase {
  const char* name;
  int signal;
};
void PrintTo(const InterruptCase& c, std::ostream* os) {
  *os << c.name;
}

class InterruptTest : public ::testing::TestWithParam<InterruptCase> {
 protected:
  TempDir dir_;
};

// The moment a copy creates its destination: the signal arrives as the
// file appears, and the copy meets it at its first check after that.
bool CreatesAFile(const testing::SystemCall& call) {
  return call.number == SYS_openat && (call.arguments[2] & O_CREAT) != 0;
}
bool RemovesAnEntry(const testing::SystemCall& call) {
  return call.number == SYS_unlinkat;
}
// Sends `signal` to the process stopped at that moment.
std::function<void(pid_t)> Send(int signal) {
  return [signal](pid_t pid) { kill(pid, signal); };
}

TEST_P(InterruptTest, AnInterruptedCopyLeavesNoDestinationAndEndsByTheSignal) {
  const std::string source = dir_ / "src", destination = dir_ / "backup";
  testing::WriteFile(source, testing::PatternBytes(3 << 20));
  bool stopped = false;
  const ProcessResult run =
      testing::RunStoppedAtSystemCall({KELVARIX_BINARY, source, destination, "/V"}, "",
                                      CreatesAFile, 1, Send(GetParam().signal), &stopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(run.signal, GetParam().signal);
  EXPECT_EQ(run.output, "");
  EXPECT_FALSE(testing::fs::exists(destination));
}

// The lines of `output` that begin with `prefix`, without it.
std::set<std::string> LinesAfter(const std::string& output, const std::string& prefix) {
  std::set<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.insert(line.substr(prefix.size()));
  }
  return lines;
}

TEST_P(InterruptTest, AnInterruptedEraseNamesExactlyWhatIsGoneAndEndsByTheSignal) {
  // Its lines go to a pipe, each written before its step, or to a file,
  // where they wait in a buffer until the end.
  for (const bool toAFile : {false, true}) {
    SCOPED_TRACE(toAFile ? "into a file" : "into a pipe");
    const std::string desk = dir_ / (toAFile ? "desk-logged" : "desk-piped");
    std::set<std::string> files, directories = {desk};
    for (int d = 0; d < 4; ++d) {
      const std::string sub = desk + "/s" + std::to_string(d);
      testing::fs::create_directories(sub);
      directories.insert(desk + "\\s" + std::to_string(d));
      for (int f = 0; f < 10; ++f) {
        const std::string name = std::string("f").append(std::to_string(10 + f));
        close(open((sub + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        files.insert(desk + "\\s" + std::to_string(d) + "\\" + name);
      }
    }
    // Stopped as it removes its 15th entry, a file of the second directory.
    bool stopped = false;
    const ProcessResult run = testing::RunStoppedAtSystemCall(
        {KELVARIX_BINARY, "ERASE_DESKTOP", desk, "0", "0"}, "YES\n", RemovesAnEntry, 15,
        Send(GetParam().signal), &stopped, toAFile ? std::string(dir_ / "log") : "");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(run.signal, GetParam().signal);
    ASSERT_FALSE(run.output.empty());
    EXPECT_EQ(run.output.back(), '\n') << "the last line was cut";

    auto host = [&](std::string path) {
      for (char& c : path) c = c == '\\' ? '/' : c;
      return path;
    };
    std::set<std::string> gone, goneDirectories;
    for (const std::string& f : files) {
      if (!testing::fs::exists(host(f))) gone.insert(f);
    }
    for (const std::string& d : directories) {
      if (!testing::fs::exists(host(d))) goneDirectories.insert(d);
    }
    EXPECT_EQ(LinesAfter(run.output, "Erase -------> "), gone);
    EXPECT_EQ(LinesAfter(run.output, "RD ======> "), goneDirectories);
    // The entry in hand was finished, and nothing after it touched.
    EXPECT_EQ(gone.size(), 14u);
    EXPECT_EQ(goneDirectories.size(), 1u);
  }
}

TEST_P(InterruptTest, AnInterruptAtThePromptEndsAtOnceAndRemovesNothing) {
  const std::string desk = dir_ / "desk";
  testing::fs::create_directories(desk + "/sub");
  testing::WriteFile(desk + "/sub/f", "f");
  testing::InteractiveProcess tool({KELVARIX_BINARY, "ERASE_DESKTOP", desk, "0", "0"});
  ASSERT_TRUE(tool.WaitForOutput(PromptFor(desk), 20)) << tool.output();
  tool.Signal(GetParam().signal);
  const ProcessResult run = tool.WaitForEnd();
  EXPECT_EQ(run.signal, GetParam().signal);
  EXPECT_EQ(run.output, kSkips + PromptFor(desk));
  EXPECT_EQ(testing::ReadFile(desk + "/sub/f"), "f");
}

// nohup, or a script's background job: a signal ignored by whoever started
// the tool stays ignored, and the copy goes on to its end.
TEST(IgnoredSignalTest, ASignalIgnoredAtTheStartStaysIgnored) {
  TempDir dir;
  const std::string source = dir / "src", destination = dir / "backup";
  testing::WriteFile(source, testing::PatternBytes(3 << 20));
  bool stopped = false;
  const ProcessResult run = testing::RunStoppedAtSystemCall(
      {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\"", KELVARIX_BINARY, source, destination},
      "", CreatesAFile, 1, Send(SIGHUP), &stopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(run.exitStatus, kResultCopied) << run.signal;
  EXPECT_EQ(testing::ReadFile(destination), testing::ReadFile(source));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptTest,
    ::testing::Values(InterruptCase{"CtrlC", SIGINT}, InterruptCase{"Quit", SIGQUIT},
                      InterruptCase{"Terminate", SIGTERM}, InterruptCase{"HangUp", SIGHUP},
                      InterruptCase{"UserSignal1", SIGUSR1}, InterruptCase{"UserSignal2", SIGUSR2},
                      InterruptCase{"Alarm", SIGALRM}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- Whose description of a failure a watching person is told ----

// The description after a failure is that of the call that failed: the layer's
// own refusal of it, kept as it failed; not a refusal of a later call (the
// cleanup's), nor the inner layer's last refusal where the fault layer gave
// the code itself. The copy runs in process, the layers real below the
// fault layer, with a terminal that records what it is told.
TEST(FailureDescriptionTest, AreThoseOfTheCallThatFailed) {
  TempDir dir;
  const std::string source = dir / "src", folder = dir / "folder", fifo = dir / "fifo";
  const std::string out = dir / "out";
  testing::WriteFile(source, "data");
  testing::fs::create_directory(folder);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto host = testing::MakeHost(dir.path().string());
  // A call that the layer refuses itself, with a description of its own.
  const auto refuseTheFifo = [&host, &fifo] {
    FileHandle handle = 0;
    ActionTaken taken = ActionTaken::kNone;
    EXPECT_EQ(host->KorOpen(fifo, &handle, &taken, 0, 0, OpenAction::kOpenIfExists,
                            OpenMode::Reading(Sharing::kDenyNone), nullptr),
              kErrorAccessDenied);
  };
  struct Case {
    const char* name;
    std::string source;
    std::function<void(FaultServices&)> arrange;
    std::string description;
  };
  const Case cases[] = {
      {"the layer's refusal of the failed call",
       folder,
       {},
       "kelvarix: Is a directory: " + folder + "\n"},
      {"not a cleanup call's refusal after it", folder,
       [&](FaultServices& services) { services.BeforeCall(Service::kFreeMem, 1, refuseTheFifo); },
       "kelvarix: Is a directory: " + folder + "\n"},
      {"not the inner layer's refusal where the fault layer gave the code", source,
       [&](FaultServices& services) {
         services.BeforeCall(Service::kOpen, 2, refuseTheFifo);
         services.FailCall(Service::kOpen, 2, kErrorAccessDenied);  // the probe
       },
       "kelvarix: " + host->DescriptionOf(kErrorAccessDenied) + ": " + out + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServices services(*host);
    StringConsole console;
    testing::TestInterrupts interrupts;
    TestTerminal watcher;
    Context ctx(services, console, interrupts, watcher);
    if (c.arrange) c.arrange(services);
    const std::int32_t result = RunCommand(ctx, {"kelvarix", c.source, out});
    EXPECT_NE(result, kResultCopied);
    EXPECT_EQ(watcher.screen, c.description);
    EXPECT_FALSE(testing::fs::exists(out));
  }
}

// ---- Output that cannot go out ----

// A child running the command with standard input `input` and standard
// output on `out`; its standard error comes back on `*errors`.
pid_t StartWithOutput(const std::vector<std::string>& args, int out, const std::string& input,
                      int* errors) {
  int in[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    testing::StartWithDefaultInterruptions();
    dup2(in[0], 0);
    dup2(out, 1);
    dup2(err[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KELVARIX_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KELVARIX_BINARY, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) ADD_FAILURE();
  close(in[1]);
  *errors = err[0];
  return pid;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fd);
  return text;
}

// The state letter of a process ('S' while it sleeps, waiting for something).
char StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(") ");
  return close == std::string::npos ? '?' : line[close + 2];
}

// Standard output is a pipe that nobody reads. Once the erase is blocked
// writing a line to the full pipe, a request to terminate ends it, and the
// lines in the pipe name exactly the files that are gone.
TEST(OutputFaultTest, ATerminationEndsAnEraseBlockedOnAFullPipe) {
  TempDir dir;
  const std::string desk = dir / "desk";
  testing::fs::create_directories(desk);
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    names.insert(std::string(200, 'n') + std::to_string(1000 + i));
    testing::WriteFile(desk + "/" + *names.rbegin(), "");
  }
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  int errors = -1;
  const pid_t pid = StartWithOutput({"ERASE_DESKTOP", desk, "0", "0"}, out[1], "YES\n", &errors);
  ASSERT_GT(pid, 0);
  close(out[1]);
  // Blocked: the pipe's pages are taken (all but less than one holds
  // bytes), and the process sleeps.
  const int capacity = fcntl(out[0], F_GETPIPE_SZ);
  bool blocked = false;
  for (int turn = 0; turn < 3000 && !blocked; ++turn) {
    int queued = 0;
    ioctl(out[0], FIONREAD, &queued);
    blocked = queued > capacity - 4096 && StateOf(pid) == 'S';
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(blocked);
  kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int turn = 0; turn < 3000 && !ended; ++turn) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the erase kept waiting for a reader";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  const std::string output = ReadAll(out[0]);
  ReadAll(errors);
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), '\n') << "a line went out in part";
  std::set<std::string> named;
  std::istringstream lines(output);
  const std::string prefix = "Erase -------> " + desk + "\\";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) named.insert(line.substr(prefix.size()));
  }
  EXPECT_FALSE(named.empty());
  EXPECT_LT(named.size(), names.size());
  for (const std::string& name : names) {
    EXPECT_EQ(named.count(name) == 1, !testing::fs::exists(desk + "/" + name)) << name;
  }
}

// Standard output refuses every write (/dev/full): that is said once on
// standard error, and the job and its exit status are what they would be.
TEST(OutputFaultTest, AStandardOutputThatRefusesWritesIsSaidOnceAndTheJobGoesOn) {
  TempDir dir;
  const std::string desk = dir / "desk";
  testing::fs::create_directories(desk + "/sub");
  testing::WriteFile(desk + "/a", "a");
  testing::WriteFile(desk + "/sub/b", "b");
  struct Run {
    std::vector<std::string> args;
    std::string input;
    int status;
  };
  for (const Run& run : {Run{{"ERASE_DESKTOP", desk, "0", "0"}, "YES\n", 199},
                         Run{{dir / "missing", dir / "dst"}, "", 1}}) {
    SCOPED_TRACE(run.args[0]);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    int errors = -1;
    const pid_t pid = StartWithOutput(run.args, full, run.input, &errors);
    close(full);
    ASSERT_GT(pid, 0);
    const std::string said = ReadAll(errors);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), run.status);
    EXPECT_EQ(said, "kelvarix: standard output: No space left on device\n");
  }
  EXPECT_FALSE(testing::fs::exists(desk));
}

}  // namespace
}  // namespace kelvarix
