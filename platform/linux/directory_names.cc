/*
 * Drains a directory descriptor through getdents64, keeps the names that pass the wildcard and
 * sorts them at the end.
 */
#include "platform/linux/directory_names.h"

#include <dirent.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/linux/host_errors.h"

namespace kelvarix {

bool MatchesPattern(const std::string& wildcard, const std::string& name) {
  // To fnmatch, "*.*" demands a dot and would miss a name such as README.
  if (wildcard == "*.*" || wildcard == "*") return true;
  return fnmatch(wildcard.c_str(), name.c_str(), 0) == 0;
}

// Read in 32 KiB pieces: a directory of 20,000 entries in a few dozen calls.
KorRc ListNames(int directory, const std::string& wildcard, std::vector<std::string>* names) {
  alignas(struct dirent64) char buffer[32768];
  for (;;) {
    // Reading starts at the descriptor's current offset and moves it on.
    const ssize_t got = getdents64(directory, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return LastHostError();
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      struct dirent64 entry;
      std::memcpy(&entry, buffer + at, offsetof(struct dirent64, d_name));
      const char* name = buffer + at + offsetof(struct dirent64, d_name);
      // Steps on before the skip below, whose continue would otherwise reread the same record
      // forever.
      at += entry.d_reclen;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (MatchesPattern(wildcard, name)) names->emplace_back(name);
    }
  }
  // Sorts the whole vector, names already in it included.
  std::sort(names->begin(), names->end());
  return kNoError;
}

}  // namespace kelvarix
