/*
 * Sorts a user's path by its first characters into an anchor and a path with "/" separators, and
 * has helpers for paths already in host form. It works on the text alone and looks at no file.
 */
#include "platform/linux/host_paths.h"

namespace kelvarix {

namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string WithSlashes(std::string_view text) {
  std::string path(text);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// Dropping the leading separators keeps the result relative: the rest "\desk\a" of "C:\desk\a"
// gives "desk/a".
HostPath UnderDriveRoot(std::string_view rest) {
  while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return {PathAnchor::kDriveRoot, "."};
  return {PathAnchor::kDriveRoot, WithSlashes(rest)};
}

}  // namespace

HostPath TranslatePath(std::string_view userPath) {
  if (userPath.empty() || userPath.find('\0') != std::string_view::npos) return {};
  const bool colonSecond = userPath.size() >= 2 && userPath[1] == ':';
  // Any first character passes here, but only for the bare root: "1:\" is the root, while "1:\a"
  // ends as "1:/a" in the start directory.
  if (colonSecond && userPath.size() == 3 && IsSeparator(userPath[2])) return UnderDriveRoot({});
  if (colonSecond && IsAsciiLetter(userPath[0])) return UnderDriveRoot(userPath.substr(2));
  if (IsSeparator(userPath.front())) return {PathAnchor::kHostAbsolute, WithSlashes(userPath)};
  return {PathAnchor::kStartDirectory, WithSlashes(userPath)};
}

std::string ProcPathOf(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

std::string WithoutTrailingSeparators(std::string_view path) {
  for (;;) {
    // The "/." suffix rule below needs more than two characters, so "/./" shrinks to "/." and ends
    // here.
    if (path == "/.") return "/";
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      return std::string(path);
    }
  }
}

}  // namespace kelvarix
