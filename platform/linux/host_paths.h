// How a path that the user gives names a host file.
#pragma once

#include <string>
#include <string_view>

namespace kelvarix {

enum class PathAnchor {
  kNoFile,          // empty (or holding a NUL): names no file at all
  kDriveRoot,       // relative to the directory that stands for every drive's root
  kHostAbsolute,    // an absolute host path
  kStartDirectory,  // relative to the directory the program was started in
};

struct HostPath {
  PathAnchor anchor = PathAnchor::kNoFile;
  // With "/" separators. Relative for kDriveRoot ("." for the root itself)
  // and kStartDirectory; the whole path for kHostAbsolute.
  std::string path;
};

// "\" and "/" both separate. "X:..." is a drive path; "X:\" (any first
// character, then ":" and a separator) is the root; every other path is a
// host path, absolute or relative to the start directory.
HostPath TranslatePath(std::string_view userPath);

// A host path (with "/" separators) without trailing separators and trailing
// "." parts, so that its last part is the name itself: "desk/", "desk//" and
// "desk/./" give "desk"; "/" and "." stay as they are.
std::string WithoutTrailingSeparators(std::string_view path);

// The /proc path that names what the descriptor `fd` of this process names:
// a way to a file for calls that take only a path.
std::string ProcPathOf(int fd);

}  // namespace kelvarix
