// How a path that the user gives names a file on Windows. Drive letters,
// "\" and "/" are the system's own. What the layer adds, so that a path
// means the same all through a run:
//   - a relative path ("desk\sub") resolves against the directory the
//     program started in, never against a current directory that the erase
//     job has moved meanwhile;
//   - "\x" is x on the start directory's drive (its share, when the program
//     started on a network share);
//   - "X:x", a drive and no separator, is x under that drive's root, as in
//     the Linux build (the root of the drive is where the erase job leaves
//     its current directory anyway);
//   - a drive root whose letter is no drive letter (".:\", "/:\") is the
//     root of the start directory's drive, as any such text is the drive
//     root in the Linux build: the erase job leaves its current directory
//     there when the desktop names no drive;
//   - "\\?\..." is taken as it stands; UNC paths ("\\server\share\x") work.
// Every other part ("..", ".", trailing dots) is normalised as Windows
// normalises it.
#pragma once

#include <cstddef>
#include <string>

namespace kelvarix {

// The full path of `userPath` (UTF-8) for the file calls; false when it
// names no file at all (empty, not UTF-8). `startDirectory` is a full path.
bool SystemPath(const std::string& userPath, const std::wstring& startDirectory,
                std::wstring* full);

// How many characters of the full path `full` are its root, a separator
// at its end included: "C:\", "\\server\share\", each also in its "\\?\"
// form, or a device's or volume's "\\.\NAME\", "\\?\Volume{...}\". The
// names after it are those that a lookup passes through.
std::size_t RootLength(const std::wstring& full);

// `full` without trailing separators, so that a directory is opened as the
// name itself; a drive root ("C:\") and a UNC share root keep theirs.
std::wstring WithoutTrailingSeparators(std::wstring full);

// The "\\?\" form of the full path `full` ("\\?\UNC\..." for a network
// path), in which the system names files (GetFinalPathNameByHandleW).
std::wstring VerbatimPath(const std::wstring& full);

// The form the file calls take: the "\\?\" form where the plain one would
// pass the length that plain paths are limited to, so that nothing has a
// length limit of its own.
std::wstring CallPath(const std::wstring& full);

// A path in the form the file calls take as a person reads it: without the
// "\\?\" that CallPath or the system put before it.
std::wstring ShownPath(const std::wstring& callPath);

}  // namespace kelvarix
