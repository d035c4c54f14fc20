// The Linux helpers of test_support_linux.h for files and the system:
// temporary directories, file contents, DOS attributes and times, users,
// tmpfs and loop mounts, deep chains, descriptor limits, time zones.
// Programs run by the tests: test_support_processes_linux.cc, at a terminal:
// test_support_terminals_linux.cc, stopped at a system call:
// test_support_system_calls_linux.cc.
#include "tests/test_support_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "platform/linux/dos_record.h"

namespace kelvarix::testing {

// Builds throwaway surroundings for tests and reads back what a program left in them. Setup that
// must be undone lives in objects: a constructor makes a directory, a mount or a time zone and the
// destructor takes it back, with a TempDir inside both mount classes outliving the unmounting in
// their destructor bodies. The free functions work on paths and mostly throw when a system call
// fails, while checks of the machine's abilities answer false. Work under another user happens in
// a forked child, which answers through its exit status or through shared memory mapped before the
// fork.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kelvarix-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {

// Empties the directory `dir` descriptor-relative, so that trees deeper than
// the path length limit go too; read-only directories are made writable first.
void RemoveContents(int dir) {
  fchmod(dir, 0700);
  // closedir closes the descriptor it was given, so the listing gets a duplicate and `dir` stays
  // open for the openat and unlinkat calls below.
  const int listing = dup(dir);
  DIR* d = fdopendir(listing);
  if (d == nullptr) {
    close(listing);
    return;
  }
  // The names are gathered before anything is removed, so that deleting cannot disturb the
  // listing, and the listing is closed before going deeper: one descriptor stays open per level.
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    // With O_NOFOLLOW a symbolic link to a directory fails to open and is unlinked itself, so
    // nothing outside the tree is emptied. O_DIRECTORY makes plain files fail here too, and keeps
    // a FIFO from blocking the open.
    const int child = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
      RemoveContents(child);
      close(child);
      unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dir, name.c_str(), 0);
    }
  }
}

}  // namespace

// Failures are passed over, as a destructor should not throw. The last rmdir works by path, since
// the top directory's own path is short however deep the tree was.
TempDir::~TempDir() {
  const int dir = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  RemoveContents(dir);
  close(dir);
  rmdir(path_.c_str());
}

std::string ReadFile(const std::string& path) {
  // Without touching the access time, so that tests can compare it.
  int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  // The kernel grants O_NOATIME just to the file's owner or a privileged process; for others the
  // first open fails and this plain one may move the access time.
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path);
  std::string contents;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    contents.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  // The loop ends at 0 for the end of the file and at -1 for an error. The check comes after
  // close, so that throwing leaves no descriptor open.
  if (n < 0) throw std::runtime_error("cannot read " + path);
  return contents;
}

// Reads the link itself, not its target. An absent attribute, a file system without such
// attributes and a value over 256 bytes all give the empty string.
std::string DosAttrib(const std::string& path) {
  char value[256];
  const ssize_t size = lgetxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value);
  return size < 0 ? std::string() : std::string(value, static_cast<std::size_t>(size));
}

// Appends the fields one by one in the machine's byte order: 4 bytes of version, then 8 bytes an
// entry, so three entries make 28 bytes. The entries keep the order given; nothing is sorted here.
std::string AclOf(std::initializer_list<AclEntry> entries) {
  constexpr std::uint32_t kVersion = 2;
  std::string acl(reinterpret_cast<const char*>(&kVersion), sizeof kVersion);
  for (const AclEntry& entry : entries) {
    acl.append(reinterpret_cast<const char*>(&entry.tag), sizeof entry.tag);
    acl.append(reinterpret_cast<const char*>(&entry.permissions), sizeof entry.permissions);
    acl.append(reinterpret_cast<const char*>(&entry.id), sizeof entry.id);
  }
  return acl;
}

std::map<std::string, std::string> ExtendedAttributesOf(const std::string& path) {
  std::map<std::string, std::string> attributes;
  std::string names(1 << 16, '\0');
  const ssize_t listed = llistxattr(path.c_str(), names.data(), names.size());
  if (listed <= 0) return attributes;
  names.resize(static_cast<std::size_t>(listed));
  // The kernel lists names one after another, each ended by a NUL: for "user.a" and "user.b", `at`
  // goes 0, 7, 14 and stops at the size.
  for (std::size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    if (name.empty() || name == "user.DOSATTRIB") continue;
    std::string value(1 << 16, '\0');
    const ssize_t size = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    // An attribute that cannot be read, or that vanished since the listing, is left out rather
    // than reported.
    if (size >= 0) attributes[name] = value.substr(0, static_cast<std::size_t>(size));
  }
  return attributes;
}

void SetExtendedAttribute(const std::string& path, const std::string& name,
                          const std::string& value) {
  if (lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) throw errno;
}

std::string DosText(const std::string& path) {
  const std::string value = DosAttrib(path);
  // Without a NUL, find gives npos and substr keeps the whole value; "0x21" followed by a NUL and
  // binary data gives "0x21".
  return value.substr(0, value.find('\0'));
}

void SetDosAttrib(const std::string& path, const std::string& value) {
  if (setxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) != 0) {
    throw std::runtime_error("setxattr failed on " + path);
  }
}

bool IsRoot() {
  return geteuid() == 0;
}

// Takes the first two numbers of the kernel release and multiplies the major one by ten:
// "6.8.0-generic" gives "60.08", and "5.15.3" gives "50.15".
std::string RunningVersionText() {
  utsname name;
  uname(&name);
  char* end = nullptr;
  const unsigned long major = std::strtoul(name.release, &end, 10);
  const unsigned long minor = std::strtoul(end + 1, nullptr, 10);
  char text[32];
  std::snprintf(text, sizeof text, "%02lu.%02lu", major * 10, minor);
  return text;
}

ShellDriveTurn::ShellDriveTurn() = default;
ShellDriveTurn::~ShellDriveTurn() = default;

std::string ProgramPath(const char* built) {
  return built;
}

bool UnderWine() {
  return false;
}

std::uint32_t AttributesOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  std::uint32_t attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= kAttrDirectory;
  // Read-only has two sources, and either is enough: an owner without write permission, or the
  // stored record below. The record can add attributes but not take away what the mode says.
  if ((st.st_mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
  const std::string value = DosAttrib(path);
  if (const auto said = ParseDosAttrib(value)) {
    attributes |= said->attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
  }
  return attributes;
}

void SetAttributesOf(const std::string& path, std::uint32_t attributes) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  // The extended attribute first: it needs the owner's write permission.
  chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
  // The plain text form, as Wine writes it, with read-only in it as Samba
  // keeps it.
  const std::uint32_t stored =
      attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
  // With none of the four bits left, the attribute is removed instead of storing "0x0"; the result
  // is ignored because the file may have had none.
  if (stored != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", stored);
    SetDosAttrib(path, text);
  } else {
    removexattr(path.c_str(), "user.DOSATTRIB");
  }
  // Worked out from the mode read before the first chmod. Read-only drops all three write bits, so
  // 0644 becomes 0444; otherwise the owner's is put back, so 0444 becomes 0644.
  const mode_t mode = (st.st_mode & 07777) | S_IWUSR;
  chmod(path.c_str(), (attributes & kAttrReadOnly) != 0 ? mode & ~mode_t{0222} : mode);
}

FileTimes TimesOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return {{st.st_atim.tv_sec, static_cast<std::uint32_t>(st.st_atim.tv_nsec)},
          {st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}};
}

void SetTimesOf(const std::string& path, const FileTimes& times) {
  // utimensat takes the access time first and the modification time second. Both go in at full
  // nanosecond precision, and a link's own times are set, matching the lstat in TimesOf.
  const timespec values[2] = {
      {static_cast<time_t>(times.accessed.seconds), static_cast<long>(times.accessed.nanoseconds)},
      {static_cast<time_t>(times.written.seconds), static_cast<long>(times.written.nanoseconds)}};
  if (utimensat(AT_FDCWD, path.c_str(), values, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot set the times of " + path);
  }
}

bool KernelMarksMountRoots() {
  struct statx sx {};
  // Asks for the mask of attributes the kernel can report, not for the attribute's value, so the
  // answer is about support and not about "/".
  return statx(AT_FDCWD, "/", 0, 0, &sx) == 0 &&
         (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The mapping must exist before the fork: the child inherits it, and MAP_SHARED lets the parent
// see what the child writes. Failure is turned into null, which RunUnprivileged tests for.
void* SharedPage(std::size_t size) {
  void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : page;
}

void FreeSharedPage(void* page, std::size_t size) {
  munmap(page, size);
}

int OpenErrorAsNobody(const std::string& path) {
  return OpenErrorAs(kNobody, kNoGroup, path);
}

int OpenErrorAs(uid_t user, gid_t group, const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Groups go first and the user last, because after setuid the child no longer has the right to
    // change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0) _exit(255);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The errno travels as the exit status: a refused open gives EACCES, so the caller gets 13.
    // _exit skips the exit handlers and buffered output copied from the parent.
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  // -1 means that no child ran to a normal exit; 255 means that the child could not change its
  // user.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool RunInChildAsNobody(const std::function<void()>& body) {
  return RunInChildAs(kNobody, kNoGroup, body);
}

bool RunInChildAs(uid_t user, gid_t group, const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Without root the identity cannot be changed, so the body runs as the present user and `user`
    // and `group` go unused.
    const bool dropped =
        !IsRoot() || (setgroups(0, nullptr) == 0 && setgid(group) == 0 && setuid(user) == 0);
    if (!dropped) _exit(1);
    try {
      body();
    } catch (...) {
      // No exception may leave the child, or it would unwind into a second copy of the test run.
      // Statuses 1 and 2 both come back as false.
      _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TmpfsMount::TmpfsMount(const std::string& options) {
  mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  // Has to come before dir_ is destroyed, since a directory that is still a mount point cannot be
  // removed. MNT_DETACH lets it go even while files in it are open.
  if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
}

bool TmpfsMount::MakeReadOnly() {
  return mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Each step that fails leaves its reason in why_ and returns, without throwing; an empty why_ is
// what mounted() reports. A test can therefore skip itself with the reason.
LoopMount::LoopMount(const std::string& type, int megabytes, const LoopSetup& setup) {
  const std::string mkfs = "/usr/sbin/mkfs." + type;
  if (!IsRoot()) {
    why_ = "a loop device needs root";
  } else if (access(mkfs.c_str(), X_OK) != 0) {
    why_ = mkfs + " is not installed";
  }
  if (!why_.empty()) return;
  const std::string image = dir_ / "image", mountPoint = dir_ / "mounted";
  fs::create_directory(mountPoint);
  const int fd = open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  // Widened to off_t before the shift, so sizes from 2048 MiB up do not overflow an int; 300 gives
  // 314572800 bytes. ftruncate writes no data, which keeps the image sparse.
  const bool sized = fd >= 0 && ftruncate(fd, off_t{megabytes} << 20) == 0;
  if (fd >= 0) close(fd);
  std::vector<std::string> attach = {"/usr/sbin/losetup", "--find", "--show"};
  if (setup.sectorSize != 0) attach.push_back("--sector-size=" + std::to_string(setup.sectorSize));
  attach.push_back(image);
  const ProcessResult attached = sized ? RunProcess(attach) : ProcessResult{};
  if (attached.exitStatus != 0) {
    why_ = "no loop device: " + attached.errors;
    return;
  }
  // losetup --show prints the device and a line feed, so "/dev/loop3\n" is cut to "/dev/loop3".
  // From here on the destructor detaches the device, even if mkfs or mount fails.
  device_ = attached.output.substr(0, attached.output.find('\n'));
  std::vector<std::string> make = {mkfs, "-q"};
  make.insert(make.end(), setup.mkfsArguments.begin(), setup.mkfsArguments.end());
  make.push_back(device_);
  const ProcessResult made = RunProcess(make);
  if (made.exitStatus != 0) {
    why_ = "mkfs." + type + " failed: " + made.errors;
    return;
  }
  const ProcessResult mounted = RunProcess({"/usr/bin/mount", device_, mountPoint});
  if (mounted.exitStatus != 0)
    why_ = "mounting " + type + " on a loop device failed: " + mounted.errors;
}

LoopMount::~LoopMount() {
  // Unmounting comes before detaching, as a mounted file system keeps its device busy. The image
  // is deleted afterwards, with dir_.
  if (why_.empty()) RunProcess({"/usr/bin/umount", (dir_ / "mounted")});
  if (!device_.empty()) RunProcess({"/usr/sbin/losetup", "--detach", device_});
}

std::uint64_t LoopMount::BytesRead() const {
  // The third field: sectors read.
  std::ifstream stat("/sys/block/" + device_.substr(device_.rfind('/') + 1) + "/stat");
  std::uint64_t reads = 0, merged = 0, sectors = 0;
  stat >> reads >> merged >> sectors;
  // The kernel counts in 512-byte sectors whatever sector size the device was given: 40 sectors
  // are 20480 bytes. "/dev/loop3" is looked up as "loop3".
  return sectors * 512;
}

// Steps down one level at a time and closes the parent after opening the child, so at most two
// descriptors are open at any depth. Depth 3 makes top/d/d/d; depth 0 just checks that `top`
// opens.
void MakeChain(const std::string& top, int depth, const std::string& name) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < depth && fd >= 0; ++level) {
    if (mkdirat(fd, name.c_str(), 0755) != 0) throw std::runtime_error("mkdirat failed");
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  // Also reached when an openat failed inside the loop, which ends it early with `fd` negative.
  if (fd < 0) throw std::runtime_error("cannot open " + top + " or below");
  close(fd);
}

bool DescriptorsAvailable(int count) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // Room for what the test process itself holds open.
  constexpr rlim_t kHeldByTheTest = 64;
  // Compares with the hard limit, as the soft one can be raised up to it: a count of 1000 needs at
  // least 1064.
  return limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= rlim_t(count) + kHeldByTheTest;
}

LocalZone::LocalZone(const char* zone) {
  const char* tz = std::getenv("TZ");
  hadTz_ = tz != nullptr;
  // Copied before setenv, which may invalidate what getenv returned. hadTz_ is kept apart because
  // an empty TZ and an unset one choose different zones.
  savedTz_ = tz ? tz : "";
  setenv("TZ", zone, 1);
  tzset();
}

LocalZone::~LocalZone() {
  if (hadTz_) {
    setenv("TZ", savedTz_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The C library takes up a changed TZ here. The setting belongs to the whole process, so nested
  // objects must end in reverse order.
  tzset();
}

}  // namespace kelvarix::testing
