// For tests: the FUSE medium's model of what is durable, from which it
// writes out what a power cut leaves (tests/fuse_medium_main.cc).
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
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/fuse_medium_program.h"

namespace kelvarix::medium {

namespace {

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

}  // namespace

// ---- The durable records.

// What the backing's `ino` is known as; 0 for an inode the medium never saw
// made (something wrote into the backing behind its back).
Id IdOf(const Medium& m, ino_t ino) {
  const auto found = m.ids.find(ino);
  return found == m.ids.end() ? 0 : found->second;
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

// Makes the directory open as `dir` durable: its names and its attributes.
bool RecordDirectory(Medium& m, Id id, int dir) {
  std::map<std::string, Id> names;
  if (!NamesIn(m, dir, &names) || !CopyDirectory(dir, RecordPath(m, id))) return false;
  m.durableNames[id] = names;
  return true;
}

namespace {

Id NewId(Medium& m, ino_t ino) {
  m.ids[ino] = m.nextId;
  return m.nextId++;
}

}  // namespace

// A new id for the inode just made and open as `fd`, durable as it is now.
bool RecordNewInode(Medium& m, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const Id id = NewId(m, st.st_ino);
  if (S_ISDIR(st.st_mode)) return RecordDirectory(m, id, fd);
  return RecordFile(m, id, fd, false);
}

namespace {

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

}  // namespace

bool RecordMountedTree(Medium& m) {
  struct stat st {};
  if (fstat(m.backing, &st) != 0) return false;
  m.root = NewId(m, st.st_ino);
  return RecordTree(m, m.backing);
}

// ---- The tree after a power cut, from the durable records.

namespace {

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

}  // namespace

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

}  // namespace kelvarix::medium
