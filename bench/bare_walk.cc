// The least a removal that lists as kelvarix lists can cost: a bare walk
// that removes a tree with the system calls kelvarix's erase makes, and no
// other work. Per directory: an open, its status, its listing (the layer's
// own ListNames: getdents64 in 32 KiB pieces, the names sorted) and the
// status of "..". Per entry: its status (statx), its DOS record (the
// layer's own read, getxattrat of user.DOSATTRIB, not for a link), its
// removal (unlinkat), and a line naming it, written out in 64 KiB pieces. bench/run times it
// beside `rm -rfv`: where it is slower than the target allows, so is any
// walk that describes every entry as a search must.
//
//   kelvarix_bare_walk DIR
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/directory_names.h"
#include "platform/linux/dos_record.h"

namespace {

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

// The layer's own listing and its own read of an entry's DOS record, which
// every entry that is not a link costs.
kelvarix::EntryDosRecords dosRecords;

std::vector<std::string> ListNames(int directory, const std::string& path) {
  std::vector<std::string> names;
  if (kelvarix::ListNames(directory, "*.*", &names) != kelvarix::kNoError) {
    Complain("getdents64", path);
  }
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
    if (!S_ISLNK(sx.stx_mode)) dosRecords.Read(directory, name);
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
