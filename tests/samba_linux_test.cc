// What a Windows client sees of copies made here, asked of a real Samba
// server on 127.0.0.1: its smbd keeps the DOS attributes and the creation
// time in user.DOSATTRIB, and smbclient's `allinfo` shows them as Windows
// would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/result_codes.h"
#include "tests/test_support_linux.h"

namespace kelvarix {
namespace {

using testing::RunProcess;

constexpr const char* kSmbd = "/usr/sbin/smbd";
constexpr const char* kSmbclient = "/usr/bin/smbclient";
constexpr const char* kSmbpasswd = "/usr/bin/smbpasswd";
constexpr const char* kSmbcacls = "/usr/bin/smbcacls";

// A port on 127.0.0.1 that nothing listens on just now.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(s);
  return bound ? ntohs(address.sin_port) : -1;
}

bool Accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return connected;
}

// How a server's share is set up: on a port of its own choosing, or on
// 445, where smbcacls alone connects; with `windowsAcls`, it keeps the
// Windows ACLs that clients set in security.NTACL (vfs acl_xattr).
struct ServerSetup {
  int port = 0;  // 0: a free one
  bool windowsAcls = false;
};

// An smbd of the test's own, with one share (`share()`) that keeps DOS
// attributes in extended attributes, reachable on 127.0.0.1 only. It runs in
// a session of its own (smbd signals its whole process group when it ends)
// and is stopped by its own process id when the test ends.
class SambaServer {
 public:
  // Empty, with the reason in `whyNot`, where no server can be started.
  static std::unique_ptr<SambaServer> Start(const testing::TempDir& dir, std::string* whyNot,
                                            ServerSetup setup = {}) {
    if (access(kSmbd, X_OK) != 0 || access(kSmbclient, X_OK) != 0 ||
        access(kSmbpasswd, X_OK) != 0) {
      *whyNot = "Samba is not installed (packages samba and smbclient)";
      return nullptr;
    }
    if (!testing::IsRoot()) {
      *whyNot = "smbd serves a share only when started as root";
      return nullptr;
    }
    auto server = std::unique_ptr<SambaServer>(new SambaServer(dir, setup));
    *whyNot = server->Launch();
    return whyNot->empty() ? std::move(server) : nullptr;
  }

  ~SambaServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Whatever it left in its own session (its process group is its pid).
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }

  const std::string& share() const { return share_; }

  // Runs smbclient's `commands` on the share; times shown in UTC.
  std::string Client(const std::string& commands) const {
    const auto result = RunProcess(
        {"/usr/bin/env", "TZ=UTC", kSmbclient, "-s", config_, "-p", std::to_string(port_), "-U",
         "root%kelvarix", "//127.0.0.1/share", "-c", commands},
        {}, {}, 60);
    EXPECT_EQ(result.exitStatus, 0) << commands << "\n" << result.output << result.errors;
    return result.output;
  }

  // smbcacls on a file of the share with `arguments` (none: shows its ACL);
  // what it printed.
  std::string Cacls(const std::string& name, const std::vector<std::string>& arguments = {}) const {
    std::vector<std::string> argv = {kSmbcacls,           "-s", config_, "-U", "root%kelvarix",
                                     "//127.0.0.1/share", name};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = RunProcess(argv, {}, {}, 60);
    EXPECT_EQ(result.exitStatus, 0) << name << "\n" << result.output << result.errors;
    return result.output;
  }

  // The lines of `allinfo` for a file, by their names: create_time,
  // access_time, write_time, change_time and attributes.
  std::map<std::string, std::string> Info(const std::string& name) const {
    std::map<std::string, std::string> info;
    std::istringstream lines(Client("allinfo " + name));
    std::string line;
    while (std::getline(lines, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const auto value = line.find_first_not_of(' ', colon + 1);
      info[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return info;
  }

 private:
  SambaServer(const testing::TempDir& dir, ServerSetup setup)
      : setup_(setup),
        root_(dir.path().string()),
        share_(dir / "share"),
        config_(dir / "smb.conf") {}

  // Adds the user, starts smbd and waits until it answers; the reason where
  // it did not. The port is free when chosen but may be taken before smbd
  // binds it: a server that ends at start is tried again on another.
  std::string Launch() {
    for (const char* sub : {"share", "state", "lock", "cache", "pid", "private", "log"}) {
      mkdir((root_ + "/" + sub).c_str(), 0755);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = setup_.port != 0 ? setup_.port : FreePort();
      if (port_ < 0) return "no free port on 127.0.0.1";
      WriteConfig();
      if (attempt == 0) {
        const auto added =
            RunProcess({kSmbpasswd, "-c", config_, "-s", "-a", "root"}, "kelvarix\nkelvarix\n");
        if (added.exitStatus != 0) return "smbpasswd failed: " + added.errors;
      }
      switch (StartAndWait()) {
        case Started::kAnswers: return {};
        case Started::kEnded: continue;
        case Started::kSilent:
          ADD_FAILURE() << "smbd did not answer on port " << port_;
          return "smbd did not answer";
      }
    }
    ADD_FAILURE() << "smbd ended at start three times; see " << root_ << "/log";
    return "smbd ended at start";
  }

  void WriteConfig() const {
    std::ofstream(config_) << "[global]\n"
                           << "  server role = standalone server\n"
                           << "  smb ports = " << port_ << "\n"
                           << "  interfaces = 127.0.0.1\n"
                           << "  bind interfaces only = yes\n"
                           << "  disable netbios = yes\n"
                           << "  passdb backend = tdbsam:" << root_ << "/private/passdb.tdb\n"
                           << "  private dir = " << root_ << "/private\n"
                           << "  state directory = " << root_ << "/state\n"
                           << "  lock directory = " << root_ << "/lock\n"
                           << "  cache directory = " << root_ << "/cache\n"
                           << "  pid directory = " << root_ << "/pid\n"
                           << "  ncalrpc dir = " << root_ << "/state/ncalrpc\n"
                           << "  log file = " << root_ << "/log/smbd.log\n"
                           << "  load printers = no\n"
                           << "  printcap name = /dev/null\n"
                           << "  disable spoolss = yes\n"
                           << "[share]\n"
                           << "  path = " << share_ << "\n"
                           << "  read only = no\n"
                           << "  store dos attributes = yes\n"
                           << "  ea support = yes\n"
                           << (setup_.windowsAcls ? "  vfs objects = acl_xattr\n" : "");
  }

  enum class Started { kAnswers, kEnded, kSilent };

  Started StartAndWait() {
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      const int null = open("/dev/null", O_RDONLY);
      const int log = open((root_ + "/log/stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(null, 0);
      dup2(log, 1);
      dup2(log, 2);
      execl(kSmbd, kSmbd, "--foreground", "--no-process-group", "-s", config_.c_str(), nullptr);
      _exit(127);
    }
    if (pid_ < 0) return Started::kEnded;
    // Start-up takes a second or two.
    for (int i = 0; i < 600; ++i) {
      if (Accepts(port_)) return Started::kAnswers;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return Started::kEnded;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Started::kSilent;
  }

  ServerSetup setup_;
  std::string root_, share_, config_;
  int port_ = -1;
  pid_t pid_ = -1;
};

class SambaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    server_ = SambaServer::Start(dir_, &whyNot);
    if (!server_) GTEST_SKIP() << whyNot;
  }

  // kelvarix run here, on the server's own disk.
  int Copy(const std::string& from, const std::string& to, const char* option = nullptr) {
    std::vector<std::string> argv = {testing::ProgramPath(KELVARIX_BINARY), from, to};
    if (option != nullptr) argv.emplace_back(option);
    return RunProcess(argv, {}, server_->share()).exitStatus;
  }

  std::string InShare(const std::string& name) const { return server_->share() + "/" + name; }

  testing::TempDir dir_;
  std::unique_ptr<SambaServer> server_;
};

// `allinfo`'s form of an instant: "Sat Feb  3 04:05:06 2001 UTC".
std::string AsShown(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y UTC", &utc);
  return text;
}

TEST_F(SambaTest, ACopyOfAFileMadeByAWindowsClientKeepsItsAttributesAndItsTimes) {
  const std::string payload = dir_ / "payload";
  testing::WriteFile(payload, "made by a client\n");
  server_->Client("put " + payload +
                  " src; setmode src +rhs; "
                  "utimes src 2001:02:03-04:05:06 2003:04:05-06:07:08 "
                  "2002:03:04-05:06:07 2004:05:06-07:08:09; "
                  "put " +
                  payload + " old; utimes old 1999:01:01-00:00:00 -1 -1 -1");
  const auto source = server_->Info("src");
  ASSERT_EQ(source.at("attributes"), "RHSA (27)");
  ASSERT_EQ(source.at("create_time"), "Sat Feb  3 04:05:06 2001 UTC");

  ASSERT_EQ(Copy("src", "copy"), kResultCopied);
  ASSERT_EQ(Copy("src", "plain", "/A"), kResultCopied);
  ASSERT_EQ(Copy("src", "old"), kResultCopied);  // over a file that kept its own creation time

  for (const char* name : {"copy", "plain", "old"}) {
    SCOPED_TRACE(name);
    const auto copy = server_->Info(name);
    EXPECT_EQ(copy.at("attributes"), name == std::string("plain") ? "(80)" : "RHSA (27)");
    EXPECT_EQ(copy.at("create_time"), source.at("create_time"));
    EXPECT_EQ(copy.at("write_time"), source.at("write_time"));
    EXPECT_EQ(copy.at("access_time"), source.at("access_time"));
  }
  // Read-only, for the programs on this side too.
  struct stat st {};
  ASSERT_EQ(stat(InShare("copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
}

TEST_F(SambaTest, AttributesSetHereAreShownAsSetAndTheCreationTimeIsTheBirthTime) {
  // Read-only and hidden as Wine and the programs here keep them: no write
  // bit, and the hex text.
  const std::string source = InShare("local");
  testing::WriteFile(source, "made here\n");
  testing::SetDosAttrib(source, "0x2");
  ASSERT_EQ(chmod(source.c_str(), 0444), 0);
  // And the other hex forms that Samba itself reads.
  for (const char* form : {"26", "0x000000026"}) {
    testing::WriteFile(InShare(std::string("hex") + form), "hex\n");
    testing::SetDosAttrib(InShare(std::string("hex") + form), form);
  }

  ASSERT_EQ(Copy("local", "copy"), kResultCopied);
  const auto copy = server_->Info("copy");
  EXPECT_EQ(copy.at("attributes"), "RHA (23)");
  struct statx sx {};
  ASSERT_EQ(statx(AT_FDCWD, source.c_str(), 0, STATX_BTIME, &sx), 0);
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    // smbclient shows the nearest second.
    const bool roundUp = sx.stx_btime.tv_nsec >= 500'000'000;
    EXPECT_EQ(copy.at("create_time"), AsShown(sx.stx_btime.tv_sec + (roundUp ? 1 : 0)));
  }
  for (const char* form : {"26", "0x000000026"}) {
    SCOPED_TRACE(form);
    ASSERT_EQ(Copy(std::string("hex") + form, "hexcopy"), kResultCopied);
    EXPECT_EQ(server_->Info("hexcopy").at("attributes"), "HSA (26)");
  }
}

// The test process in a network namespace of its own for the object's life,
// its loopback up, and back in its own after: smbcacls connects to port 445
// alone, which the host may use, and every program the test starts
// meanwhile shares the namespace. Where it cannot be had, `why()` says so.
class NetworkOfItsOwn {
 public:
  NetworkOfItsOwn() {
    original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("no network namespace of its own: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::memcpy(loopback.ifr_name, "lo", sizeof "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &loopback) == 0;
    if (up) {
      loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
      up = ioctl(s, SIOCSIFFLAGS, &loopback) == 0;
    }
    if (!up) why_ = std::string("its loopback does not come up: ") + std::strerror(errno);
    if (s >= 0) close(s);
  }
  ~NetworkOfItsOwn() {
    if (entered_ && setns(original_, CLONE_NEWNET) != 0) std::abort();
    if (original_ >= 0) close(original_);
  }
  NetworkOfItsOwn(const NetworkOfItsOwn&) = delete;
  NetworkOfItsOwn& operator=(const NetworkOfItsOwn&) = delete;
  const std::string& why() const { return why_; }

 private:
  int original_ = -1;
  bool entered_ = false;
  std::string why_;
};

// Whether smbd has its acl_xattr module (package samba-vfs-modules).
bool HasWindowsAclModule() {
  for (const char* directory : {"/usr/lib/x86_64-linux-gnu/samba/vfs", "/usr/lib/samba/vfs",
                                "/usr/lib/aarch64-linux-gnu/samba/vfs"}) {
    if (access((std::string(directory) + "/acl_xattr.so").c_str(), R_OK) == 0) return true;
  }
  return false;
}

// A Windows ACL that a client sets through the share, a deny entry in it,
// is kept by the server in security.NTACL beside the POSIX ACL it maps to.
// A copy that kelvarix makes on the server shows the client the same ACL,
// deny entry and group included; so does cp -a beside it, the control.
TEST(SambaAclTest, AWindowsAclThatAClientSetComesBackOnTheCopy) {
  if (!HasWindowsAclModule()) {
    GTEST_SKIP() << "smbd's acl_xattr module is not installed (package samba-vfs-modules)";
  }
  if (!testing::IsRoot()) GTEST_SKIP() << "smbd serves a share only when started as root";
  const NetworkOfItsOwn network;
  if (!network.why().empty()) GTEST_SKIP() << network.why();
  testing::TempDir dir;
  std::string whyNot;
  const auto server = SambaServer::Start(dir, &whyNot, {445, true});
  if (!server) GTEST_SKIP() << whyNot;

  const std::string payload = dir / "payload";
  testing::WriteFile(payload, "made by a client\n");
  server->Client("put " + payload + " s.txt");
  server->Cacls("s.txt", {"-a", "ACL:Everyone:DENIED/0x0/D"});
  const std::string source = server->Cacls("s.txt");
  ASSERT_NE(source.find("ACL:Everyone:DENIED/0x0/D"), std::string::npos) << source;

  const auto copy =
      RunProcess({testing::ProgramPath(KELVARIX_BINARY), "s.txt", "c.txt"}, {}, server->share());
  EXPECT_EQ(copy.exitStatus, kResultCopied) << copy.output;
  const auto control = RunProcess({"/bin/cp", "-a", "s.txt", "a.txt"}, {}, server->share());
  EXPECT_EQ(control.exitStatus, 0) << control.errors;
  EXPECT_EQ(server->Cacls("c.txt"), source);
  EXPECT_EQ(server->Cacls("a.txt"), source);
}

}  // namespace
}  // namespace kelvarix
