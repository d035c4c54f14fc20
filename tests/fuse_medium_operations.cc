// For tests: the calls the FUSE medium (tests/fuse_medium_main.cc) serves:
// the syncs, counted and made durable, and every other call passed through
// to the backing directory, its names there in the backing's form.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuse_medium_program.h"

namespace kelvarix::medium {

namespace {

Medium& TheMedium() {
  return *static_cast<Medium*>(fuse_get_context()->private_data);
}

// With --long-names, the backing's form of a name longer than it allows,
// one byte repeated: "m*400" for 400 m's. Names up to FUSE's limit (the
// kernel's FUSE_NAME_MAX) are shown; the backing's own limit is NAME_MAX.
constexpr std::size_t kBackingNameMax = 255;
constexpr std::size_t kShownNameMax = 1024;
constexpr char kRepeated = '*';

// The backing's name for `shown`, one name of a path: a long name of one
// byte repeated in its backing form, every other name as it is (a long one
// of other bytes then meets the backing's ENAMETOOLONG).
std::string BackingName(std::string_view shown) {
  if (shown.size() <= kBackingNameMax ||
      shown.find_first_not_of(shown.front()) != std::string_view::npos) {
    return std::string(shown);
  }
  return std::string(1, shown.front()) + kRepeated + std::to_string(shown.size());
}

// The name a listing shows for the backing's `stored`.
std::string ShownName(const std::string& stored) {
  const bool backingForm = stored.size() >= 3 && stored.size() <= 6 && stored[1] == kRepeated &&
                           stored[2] != '0' &&
                           stored.find_first_not_of("0123456789", 2) == std::string::npos;
  if (!backingForm) return stored;
  const unsigned long length = std::stoul(stored.substr(2));
  if (length <= kBackingNameMax || length > kShownNameMax) return stored;
  return std::string(length, stored[0]);
}

// The path below the backing directory that FUSE's path (always absolute
// within the mount) names.
std::string Relative(const char* path) {
  if (path[1] == '\0') return ".";
  if (!TheMedium().longNames) return path + 1;
  std::string relative;
  std::string_view rest = path + 1;
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    relative += BackingName(rest.substr(0, slash)) + "/";
    rest.remove_prefix(slash + 1);
  }
  return relative + BackingName(rest);
}

int Result(long rc) {
  return rc < 0 ? -errno : 0;
}

}  // namespace

void Complain(const std::string& what) {
  std::fprintf(stderr, "kelvarix_medium: %s: %s\n", what.c_str(), std::strerror(errno));
}

// ---- The syncs.

void WriteSyncCounts(const Medium& m) {
  const std::string path = m.control + "/syncs", fresh = path + ".new";
  FILE* file = std::fopen(fresh.c_str(), "w");
  const bool written =
      file != nullptr && std::fprintf(file, "fsync %ld\nfdatasync %ld\nfsyncdir %ld\n", m.fsyncs,
                                      m.fdatasyncs, m.fsyncdirs) > 0;
  if ((file != nullptr && std::fclose(file) != 0) || !written ||
      std::rename(fresh.c_str(), path.c_str()) != 0) {
    Complain("cannot write " + path);
  }
}

namespace {

int Fsync(const char*, int datasync, fuse_file_info* fi) {
  Medium& m = TheMedium();
  ++(datasync != 0 ? m.fdatasyncs : m.fsyncs);
  WriteSyncCounts(m);
  if (m.failFsync) return -EIO;
  // The backing itself is not synced: what is durable is the model's
  // business, and the host's disk adds nothing to a test but time.
  struct stat st {};
  const Id id = fstat(static_cast<int>(fi->fh), &st) == 0 ? IdOf(m, st.st_ino) : 0;
  if (id != 0 && RecordFile(m, id, static_cast<int>(fi->fh), datasync != 0)) return 0;
  Complain("cannot make a file durable");
  return -EIO;
}

int Fsyncdir(const char*, int, fuse_file_info* fi) {
  Medium& m = TheMedium();
  ++m.fsyncdirs;
  WriteSyncCounts(m);
  if (m.failFsync) return -EIO;
  struct stat st {};
  const int dir = static_cast<int>(fi->fh);
  const Id id = fstat(dir, &st) == 0 ? IdOf(m, st.st_ino) : 0;
  if (id != 0 && RecordDirectory(m, id, dir)) return 0;
  Complain("cannot make a directory durable");
  return -EIO;
}

// ---- Passed through to the backing. Operations on an open file use its
// descriptor: with hard_remove and nullpath_ok, a file removed while open
// has no path.

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  // The page cache of a file is kept across opens, not dropped when its
  // times change, and filled by the writes themselves, partial pages too:
  // what the program wrote stays in memory, whatever the medium stored.
  cfg->kernel_cache = 1;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  // A removed file is removed from the backing at once, not renamed to a
  // hidden name that the backing's listings (and the model) would show.
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  Medium& m = TheMedium();
  m.mounted = true;
  return &m;
}

int Getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return Result(fstat(static_cast<int>(fi->fh), st));
  return Result(fstatat(TheMedium().backing, Relative(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int Access(const char* path, int mask) {
  return Result(faccessat(TheMedium().backing, Relative(path).c_str(), mask, AT_EACCESS));
}

int Opendir(const char* path, fuse_file_info* fi) {
  const int fd =
      openat(TheMedium().backing, Relative(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fi->fh = static_cast<uint64_t>(fd);
  return Result(fd);
}

int Readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
            fuse_readdir_flags) {
  // The whole listing in one go (offsets 0): libfuse hands it out in parts.
  DIR* listing =
      fdopendir(openat(static_cast<int>(fi->fh), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing == nullptr) return -errno;
  const bool longNames = TheMedium().longNames;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = longNames ? ShownName(entry->d_name) : entry->d_name;
    if (fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  closedir(listing);
  return 0;
}

int Releasedir(const char*, fuse_file_info* fi) {
  return Result(close(static_cast<int>(fi->fh)));
}

// A file or directory made for a caller other than the medium's own user
// belongs to that caller, as on a file system of the kernel's own.
int GiveToCaller(int fd) {
  const fuse_context* caller = fuse_get_context();
  if (caller->uid == geteuid() && caller->gid == getegid()) return 0;
  return Result(fchown(fd, caller->uid, caller->gid));
}

// The flags the program opened with, as the backing is opened: O_DIRECT
// would make the backing demand aligned buffers, O_APPEND would make it
// ignore the offsets the kernel sends (which appends itself), and a file
// opened for writing only is read too, by the kernel's write-back cache
// filling a page that a write covers in part.
int BackingFlags(int flags) {
  const int access = (flags & O_ACCMODE) == O_WRONLY ? O_RDWR : flags & O_ACCMODE;
  return (flags & ~(O_ACCMODE | O_DIRECT | O_APPEND)) | access | O_CLOEXEC;
}

int Open(const char* path, fuse_file_info* fi) {
  const int fd = openat(TheMedium().backing, Relative(path).c_str(), BackingFlags(fi->flags));
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->keep_cache = 1;
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  Medium& m = TheMedium();
  const int fd = openat(m.backing, Relative(path).c_str(), BackingFlags(fi->flags) | O_CREAT, mode);
  if (fd < 0) return -errno;
  const int given = GiveToCaller(fd);
  if (given != 0 || !RecordNewInode(m, fd)) {
    if (given == 0) Complain("cannot record a new file");
    close(fd);
    unlinkat(m.backing, Relative(path).c_str(), 0);
    return given != 0 ? given : -EIO;
  }
  fi->fh = static_cast<uint64_t>(fd);
  fi->keep_cache = 1;
  return 0;
}

int Mkdir(const char* path, mode_t mode) {
  Medium& m = TheMedium();
  const std::string name = Relative(path);
  if (mkdirat(m.backing, name.c_str(), mode) != 0) return -errno;
  const int fd = openat(m.backing, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int made = fd < 0 ? -errno : GiveToCaller(fd);
  if (made == 0 && !RecordNewInode(m, fd)) {
    Complain("cannot record a new directory");
    made = -EIO;
  }
  if (fd >= 0) close(fd);
  if (made != 0) unlinkat(m.backing, name.c_str(), AT_REMOVEDIR);
  return made;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t got = pread(static_cast<int>(fi->fh), buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

int Write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  std::string stored(data, size);
  if (TheMedium().wrongWrites && size > 0) stored[0] = static_cast<char>(stored[0] ^ 0xFF);
  const ssize_t put = pwrite(static_cast<int>(fi->fh), stored.data(), size, offset);
  return put < 0 ? -errno : static_cast<int>(put);
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return Result(ftruncate(static_cast<int>(fi->fh), size));
  const int fd = openat(TheMedium().backing, Relative(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int truncated = Result(ftruncate(fd, size));
  close(fd);
  return truncated;
}

int Fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  return Result(fallocate(static_cast<int>(fi->fh), mode, offset, length));
}

off_t Lseek(const char*, off_t offset, int whence, fuse_file_info* fi) {
  const off_t at = lseek(static_cast<int>(fi->fh), offset, whence);
  return at < 0 ? -errno : at;
}

int Unlink(const char* path) {
  return Result(unlinkat(TheMedium().backing, Relative(path).c_str(), 0));
}

int Rmdir(const char* path) {
  return Result(unlinkat(TheMedium().backing, Relative(path).c_str(), AT_REMOVEDIR));
}

int Rename(const char* from, const char* to, unsigned int flags) {
  const int backing = TheMedium().backing;
  return Result(renameat2(backing, Relative(from).c_str(), backing, Relative(to).c_str(), flags));
}

int Link(const char* from, const char* to) {
  const int backing = TheMedium().backing;
  return Result(linkat(backing, Relative(from).c_str(), backing, Relative(to).c_str(), 0));
}

int Chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return Result(fchmod(static_cast<int>(fi->fh), mode));
  return Result(fchmodat(TheMedium().backing, Relative(path).c_str(), mode, 0));
}

int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi != nullptr) return Result(fchown(static_cast<int>(fi->fh), uid, gid));
  return Result(
      fchownat(TheMedium().backing, Relative(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int Utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  if (fi != nullptr) return Result(futimens(static_cast<int>(fi->fh), times));
  return Result(utimensat(TheMedium().backing, Relative(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

// The extended attributes by the backing's path: the kernel passes no open
// file for them.
std::string BackingPath(const char* path) {
  return TheMedium().backingPath + "/" + Relative(path);
}

int Setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  return Result(lsetxattr(BackingPath(path).c_str(), name, value, size, flags));
}

int Getxattr(const char* path, const char* name, char* value, size_t size) {
  const ssize_t length = lgetxattr(BackingPath(path).c_str(), name, value, size);
  return length < 0 ? -errno : static_cast<int>(length);
}

int Listxattr(const char* path, char* list, size_t size) {
  const ssize_t length = llistxattr(BackingPath(path).c_str(), list, size);
  return length < 0 ? -errno : static_cast<int>(length);
}

int Removexattr(const char* path, const char* name) {
  return Result(lremovexattr(BackingPath(path).c_str(), name));
}

int Statfs(const char*, struct statvfs* st) {
  return Result(fstatvfs(TheMedium().backing, st));
}

int Flush(const char*, fuse_file_info*) {
  return 0;  // every write went to the backing as it came
}

int Release(const char*, fuse_file_info* fi) {
  return Result(close(static_cast<int>(fi->fh)));
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = Getattr;
  ops.access = Access;
  ops.opendir = Opendir;
  ops.readdir = Readdir;
  ops.releasedir = Releasedir;
  ops.open = Open;
  ops.create = Create;
  ops.mkdir = Mkdir;
  ops.read = Read;
  ops.write = Write;
  ops.truncate = Truncate;
  ops.fallocate = Fallocate;
  ops.lseek = Lseek;
  ops.unlink = Unlink;
  ops.rmdir = Rmdir;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.utimens = Utimens;
  ops.setxattr = Setxattr;
  ops.getxattr = Getxattr;
  ops.listxattr = Listxattr;
  ops.removexattr = Removexattr;
  ops.statfs = Statfs;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.fsyncdir = Fsyncdir;
  return ops;
}

}  // namespace

// Runs libfuse's loop on `mountPoint` until the medium is unmounted or told
// to end.
int Serve(Medium& m, const std::string& mountPoint, const char* program) {
  const fuse_operations ops = Operations();
  // Foreground, one thread; every user may enter (the tests run the tool as
  // other users too), and the kernel checks permissions by the modes shown.
  std::vector<std::string> args = {
      program,
      "-f",
      "-s",
      "-o",
      "allow_other,default_permissions,fsname=kelvarix_medium,subtype=kelvarix_medium",
      mountPoint};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return fuse_main(static_cast<int>(argv.size()), argv.data(), &ops, &m);
}

}  // namespace kelvarix::medium
