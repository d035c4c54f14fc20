// The least a removal that lists as kelvarix lists can cost: a bare walk
// that removes a tree with the system calls kelvarix's erase makes, and no
// other work. Per directory: an open, its status, its listing read with
// getdents64 in 32 KiB pieces (names sorted, as a search gives them) and
// the status of "..". Per entry: its status (statx), its DOS attributes
// (getxattrat of user.DOSATTRIB, not for a link), its removal (unlinkat),
// and a line naming it, written out in 64 KiB pieces. bench/run times it
// beside `rm -rfv`: where it is slower than the target allows, so is any
// walk that describes every entry as a search must.
//
//   kelvarix_bare_walk DIR
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

#if defined(SYS_getxattrat)
constexpr long kGetxattrat = SYS_getxattrat;
#else
constexpr long kGetxattrat = 464;  // the same number on every architecture but alpha
#endif

constexpr std::size_t kOutputPiece = std::size_t{64} * 1024;
constexpr unsigned kStatxWanted = STATX_ALL;

std::string pending;
bool failed = false;

void Flush() {
  std::size_t done = 0;
  while (done < pending.size()) {
    const ssize_t n = write(STDOUT_FILENO, pending.data() + done, pending.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  pending.clear();
}

void Say(const char* what, const std::string& path) {
  pending += what;
  pending += path;
  pending += '\n';
  if (pending.size() >= kOutputPiece) Flush();
}

void Complain(const char* call, const std::string& path) {
  std::fprintf(stderr, "kelvarix_bare_walk: %s %s: %s\n", call, path.c_str(), std::strerror(errno));
  failed = true;
}

// The attribute read kelvarix makes for every entry that is not a link.
void ReadDosAttributes(int directory, const char* name) {
  char value[128];
  struct {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
  } args = {reinterpret_cast<std::uintptr_t>(value), sizeof value, 0};
  syscall(kGetxattrat, directory, name, AT_SYMLINK_NOFOLLOW, "user.DOSATTRIB", &args, sizeof args);
}

std::vector<std::string> ListNames(int directory, const std::string& path) {
  std::vector<std::string> names;
  alignas(struct dirent64) char buffer[32768];
  for (;;) {
    const ssize_t got = getdents64(directory, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Complain("getdents64", path);
      break;
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      struct dirent64 entry;
      std::memcpy(&entry, buffer + at, offsetof(struct dirent64, d_name));
      const char* name = buffer + at + offsetof(struct dirent64, d_name);
      at += entry.d_reclen;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Empties the directory open on `directory`, named `path` in the output.
void Empty(int directory, const std::string& path) {
  struct statx sx;
  if (statx(directory, "", AT_EMPTY_PATH, kStatxWanted, &sx) != 0) Complain("statx", path);
  const std::vector<std::string> names = ListNames(directory, path);
  statx(directory, "..", AT_SYMLINK_NOFOLLOW, kStatxWanted, &sx);
  for (const std::string& name : names) {
    const std::string entryPath = path + "\\" + name;
    if (statx(directory, name.c_str(), AT_SYMLINK_NOFOLLOW, kStatxWanted, &sx) != 0) {
      Complain("statx", entryPath);
      continue;
    }
    if (!S_ISLNK(sx.stx_mode)) ReadDosAttributes(directory, name.c_str());
    if (S_ISDIR(sx.stx_mode)) {
      const int inner =
          openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
      if (inner < 0) {
        Complain("openat", entryPath);
        continue;
      }
      Empty(inner, entryPath);
      close(inner);
      if (unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0) Complain("unlinkat", entryPath);
      Say("RD ======> ", entryPath);
    } else {
      if (unlinkat(directory, name.c_str(), 0) != 0) Complain("unlinkat", entryPath);
      Say("Erase -------> ", entryPath);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelvarix_bare_walk DIR\n");
    return 2;
  }
  const std::string top = argv[1];
  const int directory = open(top.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
  if (directory < 0) {
    Complain("open", top);
    return 1;
  }
  Empty(directory, top);
  close(directory);
  if (rmdir(top.c_str()) != 0) Complain("rmdir", top);
  Say("RD ======> ", top);
  Flush();
  return failed ? 1 : 0;
}
