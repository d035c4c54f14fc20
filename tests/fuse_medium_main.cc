// For tests: a FUSE file system that plays the storage medium under a test.
// It passes every call through to a backing directory, can be told to store
// writes wrongly or to refuse to sync, counts the syncs it receives, and
// keeps a model of what a power cut would leave, which it writes out when it
// ends.
//
//   kelvarix_medium [--wrong-writes] [--fail-fsync] BACKING CONTROL MOUNTPOINT
//
// It runs in the foreground and single-threaded, as root (libfuse then
// mounts without fusermount3), until it is unmounted or sent SIGTERM.
// tests/fuse_medium.h starts and stops it.
//
// The kernel's page cache of a file is kept across opens (kernel_cache,
// keep_cache, no auto_inval_data), and it holds the writes (writeback_cache):
// they reach the medium when the kernel writes them back, at the latest
// when the file is closed or synced. Without write-back caching the kernel
// keeps only the pages that a write filled whole, and would read the last
// page of a small file from the medium again. So a file written and read
// back through a new descriptor is served from memory, and only a read past
// the cache reaches the medium: through an O_DIRECT descriptor (the kernel
// writes back first), or after fsync and posix_fadvise(POSIX_FADV_DONTNEED).
//
// --wrong-writes  every write the kernel sends is stored with its first
//                 byte inverted (xor 0xFF), while the page cache keeps what
//                 the program wrote. The kernel sends a run of written pages
//                 as one write (of 1 MiB at most on these machines): the
//                 first byte of each run written back is stored wrongly.
// --fail-fsync    fsync, fdatasync and fsyncdir answer EIO and make nothing
//                 durable.
//
// CONTROL/syncs says how many syncs arrived, failed ones too, as the three
// lines "fsync N", "fdatasync N" and "fsyncdir N"; it is rewritten (made
// anew and renamed over) before each sync is answered.
//
// What a power cut leaves. The medium knows each file and directory by an
// id of its own (an inode: one id for all its names, kept across renames)
// and keeps, besides what the backing holds now, what is durable:
//  - At mount, everything in the backing tree: each file's content, mode,
//    owner, times and extended attributes; each directory's names and its
//    own mode, owner, times and attributes.
//  - A file or directory made through the mount is durable as it was made:
//    empty, with the mode, owner and times it was given then, and no
//    extended attributes. It is reached only through a name made durable.
//  - fsync of a file makes its content, mode, owner, times and extended
//    attributes as they are now durable. fdatasync makes only its content
//    (and size) durable: the rest stays as it last was made durable, as a
//    real file system need not write it for fdatasync.
//  - fsync or fdatasync of a directory (fsyncdir) makes durable its list of
//    names, each naming the inode it names now, and the directory's own
//    mode, owner, times and attributes.
//  - Nothing else. A directory's names become durable only by its own
//    sync, so a rename from one directory to another needs both synced. A
//    name made and never made durable by its directory's sync is lost, even
//    if its file was synced; a name removed and never synced away comes
//    back, with what its file last made durable.
// When the medium ends it writes the tree as a power cut at that moment
// would leave it to CONTROL/after: from the root's durable names down, each
// name with its inode's durable content and attributes (names of one inode
// become hard links of one file). The durable state lives in
// CONTROL/durable/ID, one file or empty directory per inode.
//
// Regular files and directories only: symbolic links, devices and sockets
// are neither made nor kept. The backing tree is copied into the model at
// mount, so it should be small; sparse files cost only their data.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Id = unsigned long;

struct Medium {
  int backing = -1;  // the backing directory: what the medium holds now
  std::string backingPath;
  std::string control;
  bool wrongWrites = false;
  bool failFsync = false;
  bool mounted = false;  // init was called: the tree after a cut is worth writing
  // The backing's inode numbers are reused once an inode is gone; an inode
  // made through the mount gets a fresh id, so an old durable record is
  // never taken for it.
  std::map<ino_t, Id> ids;
  std::map<Id, std::map<std::string, Id>> durableNames;  // each directory's
  Id nextId = 1;
  Id root = 0;
  long fsyncs = 0, fdatasyncs = 0, fsyncdirs = 0;
};

Medium& TheMedium() {
  return *static_cast<Medium*>(fuse_get_context()->private_data);
}

// The path below the backing directory that FUSE's path (always absolute
// within the mount) names.
std::string Relative(const char* path) {
  return path[1] == '\0' ? std::string(".") : std::string(path + 1);
}

int Result(long rc) {
  return rc < 0 ? -errno : 0;
}

void Complain(const std::string& what) {
  std::fprintf(stderr, "kelvarix_medium: %s: %s\n", what.c_str(), std::strerror(errno));
}

std::string RecordPath(const Medium& m, Id id) {
  return m.control + "/durable/" + std::to_string(id);
}

// ---- Copies between the backing, the durable records and the tree after a
// cut. Reads use O_NOATIME: a copy must not change the access time it copies.

// `fd` opened anew for reading: a descriptor the program opened for writing
// only cannot be read, and an unlinked file has no name to open.
int Readable(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return open(self.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
}

// Copies the data of `from` into `to` (which is emptied first); a hole stays
// a hole, so a sparse file costs what its data costs.
bool CopyData(int from, int to, off_t size) {
  if (ftruncate(to, 0) != 0 || ftruncate(to, size) != 0) return false;
  std::vector<char> buffer(1 << 16);
  off_t data = lseek(from, 0, SEEK_DATA);
  while (data >= 0 && data < size) {
    const off_t hole = lseek(from, data, SEEK_HOLE);
    if (hole < 0) return false;
    for (off_t at = data; at < hole;) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(hole - at, 1 << 16));
      const ssize_t got = pread(from, buffer.data(), want, at);
      if (got <= 0 || pwrite(to, buffer.data(), static_cast<std::size_t>(got), at) != got) {
        return false;
      }
      at += got;
    }
    data = lseek(from, hole, SEEK_DATA);
  }
  return data >= 0 || errno == ENXIO;  // ENXIO: no data past that point
}

bool CopyExtendedAttributes(int from, int to) {
  const ssize_t size = flistxattr(from, nullptr, 0);
  if (size <= 0) return size == 0;
  std::vector<char> names(static_cast<std::size_t>(size));
  if (flistxattr(from, names.data(), names.size()) != size) return false;
  for (const char* name = names.data(); name < names.data() + size; name += strlen(name) + 1) {
    const ssize_t length = fgetxattr(from, name, nullptr, 0);
    std::vector<char> value(static_cast<std::size_t>(std::max<ssize_t>(length, 1)));
    if (length < 0 || fgetxattr(from, name, value.data(), value.size()) != length ||
        fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) != 0) {
      return false;
    }
  }
  return true;
}

// Owner, mode, extended attributes and times of `from` (as `st`, read before
// anything was read from it) onto `to`; the owner first, since a change of
// owner clears the set-id bits, and the times last, since each other change
// moves them.
bool CopyAttributes(int from, const struct stat& st, int to) {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  return fchown(to, st.st_uid, st.st_gid) == 0 && fchmod(to, st.st_mode & 07777) == 0 &&
         CopyExtendedAttributes(from, to) && futimens(to, times) == 0;
}

// A copy of the file `from` made anew at `to`.
bool CopyFile(int from, const std::string& to) {
  struct stat st {};
  if (fstat(from, &st) != 0) return false;
  unlink(to.c_str());
  const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool copied = fd >= 0 && CopyData(from, fd, st.st_size) && CopyAttributes(from, st, fd);
  if (fd >= 0 && close(fd) != 0) return false;
  return copied;
}

// An empty directory made anew at `to` with the attributes of the directory
// `from`.
bool CopyDirectory(int from, const std::string& to) {
  struct stat st {};
  if (fstat(from, &st) != 0) return false;
  rmdir(to.c_str());
  if (mkdir(to.c_str(), 0700) != 0) return false;
  const int fd = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool copied = fd >= 0 && CopyAttributes(from, st, fd);
  if (fd >= 0) close(fd);
  return copied;
}

// ---- The durable records.

// What the backing's `ino` is known as; 0 for an inode the medium never saw
// made (something wrote into the backing behind its back).
Id IdOf(const Medium& m, ino_t ino) {
  const auto found = m.ids.find(ino);
  return found == m.ids.end() ? 0 : found->second;
}

// The content of the file open for reading as `from` made durable in
// `record`, the rest of the record kept as it was.
bool RecordData(int from, const std::string& record) {
  const int to = open(record.c_str(), O_WRONLY | O_CLOEXEC);
  struct stat kept {};
  struct stat st {};
  bool recorded =
      to >= 0 && fstat(to, &kept) == 0 && fstat(from, &st) == 0 && CopyData(from, to, st.st_size);
  // The record's times are the durable ones: put back what writing moved.
  const timespec times[2] = {kept.st_atim, kept.st_mtim};
  recorded = recorded && futimens(to, times) == 0;
  if (to >= 0 && close(to) != 0) return false;
  return recorded;
}

// Makes the file open as `fd` durable: all of it, or with `dataOnly` its
// content alone.
bool RecordFile(const Medium& m, Id id, int fd, bool dataOnly) {
  const int from = Readable(fd);
  if (from < 0) return false;
  const std::string record = RecordPath(m, id);
  const bool recorded = dataOnly ? RecordData(from, record) : CopyFile(from, record);
  close(from);
  return recorded;
}

// The names in the directory open as `dir`, each with the id of what it
// names; false where one names what the medium does not know.
bool NamesIn(const Medium& m, int dir, std::map<std::string, Id>* names) {
  DIR* listing = fdopendir(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_NOATIME | O_CLOEXEC));
  if (listing == nullptr) return false;
  bool known = true;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const Id id =
        fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? IdOf(m, st.st_ino) : 0;
    if (id == 0) known = false;
    (*names)[name] = id;
  }
  closedir(listing);
  return known;
}

// Makes the directory open as `dir` durable: its names and its attributes.
bool RecordDirectory(Medium& m, Id id, int dir) {
  std::map<std::string, Id> names;
  if (!NamesIn(m, dir, &names) || !CopyDirectory(dir, RecordPath(m, id))) return false;
  m.durableNames[id] = names;
  return true;
}

Id NewId(Medium& m, ino_t ino) {
  m.ids[ino] = m.nextId;
  return m.nextId++;
}

// A new id for the inode just made and open as `fd`, durable as it is now.
bool RecordNewInode(Medium& m, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const Id id = NewId(m, st.st_ino);
  if (S_ISDIR(st.st_mode)) return RecordDirectory(m, id, fd);
  return RecordFile(m, id, fd, false);
}

// Makes everything below the directory open as `dir` (known already) durable
// as it is: the state the medium is mounted with.
bool RecordTree(Medium& m, int dir) {
  DIR* listing = fdopendir(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_NOATIME | O_CLOEXEC));
  if (listing == nullptr) return false;
  bool recorded = true;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    struct stat st {};
    if (name == "." || name == "..") continue;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      std::fprintf(stderr, "kelvarix_medium: %s: only files and directories are kept\n",
                   name.c_str());
      recorded = false;
      break;
    }
    if (IdOf(m, st.st_ino) != 0) continue;  // a second name of a file seen already
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
    const Id id = NewId(m, st.st_ino);
    recorded = fd >= 0 && (S_ISDIR(st.st_mode) ? RecordTree(m, fd) : RecordFile(m, id, fd, false));
    if (fd >= 0) close(fd);
    if (!recorded) break;
  }
  closedir(listing);
  // The directory's own record last, once every name in it has an id.
  struct stat st {};
  return recorded && fstat(dir, &st) == 0 && RecordDirectory(m, IdOf(m, st.st_ino), dir);
}

bool RecordMountedTree(Medium& m) {
  struct stat st {};
  if (fstat(m.backing, &st) != 0) return false;
  m.root = NewId(m, st.st_ino);
  return RecordTree(m, m.backing);
}

// ---- The tree after a power cut, from the durable records.

struct AfterCut {
  const Medium& m;
  std::map<Id, std::string> written;  // files written already: their next names are links
  std::set<Id> above;                 // the directories being written, not entered again
};

bool WriteAfterCut(AfterCut& cut, Id dir, const std::string& path);

bool WriteNameAfterCut(AfterCut& cut, Id id, const std::string& path) {
  if (cut.above.count(id) != 0) return true;  // a directory moved below itself: left out
  const std::string record = RecordPath(cut.m, id);
  const int from = open(record.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  struct stat st {};
  bool written = from >= 0 && fstat(from, &st) == 0;
  if (written && S_ISDIR(st.st_mode)) {
    written = WriteAfterCut(cut, id, path);
  } else if (written && cut.written.count(id) != 0) {
    written = link(cut.written[id].c_str(), path.c_str()) == 0;
  } else if (written) {
    written = CopyFile(from, path);
    cut.written[id] = path;
  }
  if (from >= 0) close(from);
  return written;
}

// Writes the directory `dir` at `path`: its durable names, then its own
// attributes, which writing the names would otherwise have moved.
bool WriteAfterCut(AfterCut& cut, Id dir, const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0) return false;
  cut.above.insert(dir);
  const auto names = cut.m.durableNames.find(dir);
  bool written = names != cut.m.durableNames.end();
  for (const auto& [name, id] : written ? names->second : std::map<std::string, Id>{}) {
    if (!(written = WriteNameAfterCut(cut, id, path + "/" + name))) break;
  }
  cut.above.erase(dir);
  const int from = open(RecordPath(cut.m, dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int to = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  written =
      written && from >= 0 && to >= 0 && fstat(from, &st) == 0 && CopyAttributes(from, st, to);
  if (from >= 0) close(from);
  if (to >= 0) close(to);
  return written;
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
  while (const dirent* entry = readdir(listing)) {
    if (fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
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
  return TheMedium().backingPath + path;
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

int Usage() {
  std::fprintf(stderr,
               "usage: kelvarix_medium [--wrong-writes] [--fail-fsync] BACKING CONTROL "
               "MOUNTPOINT\n");
  return 2;
}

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

}  // namespace

// Read by LeakSanitizer in the sanitizer build. The kernel sends the release
// of a closed directory without waiting for it; one still on its way when
// the power is cut leaves libfuse's handle of that directory (120 bytes)
// unfreed at exit, which is libfuse's and no leak of the medium's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfuse3.so\n";
}

int main(int argc, char** argv) {
  Medium m;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--wrong-writes") {
      m.wrongWrites = true;
    } else if (arg == "--fail-fsync") {
      m.failFsync = true;
    } else if (arg.starts_with("-")) {
      return Usage();
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 3) return Usage();
  // Absolute: libfuse may change the current directory.
  char* backing = realpath(paths[0].c_str(), nullptr);
  char* control = realpath(paths[1].c_str(), nullptr);
  if (backing == nullptr || control == nullptr) return Usage();
  m.backingPath = backing;
  m.control = control;
  std::free(backing);
  std::free(control);
  m.backing = open(m.backingPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m.backing < 0 || (mkdir((m.control + "/durable").c_str(), 0700) != 0 && errno != EEXIST) ||
      !RecordMountedTree(m)) {
    Complain("cannot take " + m.backingPath + " as the durable state at mount");
    return 1;
  }
  WriteSyncCounts(m);
  const int served = Serve(m, paths[2], argv[0]);
  if (!m.mounted) return served != 0 ? served : 1;
  AfterCut cut{m, {}, {}};
  if (!WriteAfterCut(cut, m.root, m.control + "/after")) {
    Complain("cannot write the tree after a power cut");
    return 1;
  }
  return 0;
}
