/*
 * Turns Linux errno values into the program's codes, and codes and refusals into text for people.
 * Codes and text go separate ways: many errors fold into one code, so a description starts from
 * the code and no longer knows which errno led to it. Refusals take their own path, where a
 * template is chosen by kind and its slots are filled, with user ids first turned into names from
 * the host's list of users.
 */
#include "platform/linux/host_errors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/slots.h"

namespace kelvarix {

KorRc CodeOfHostError(int error) {
  switch (error) {
    case 0: return kNoError;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENXIO: return kErrorAccessDenied;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EROFS: return kErrorWriteProtect;
    case EIO: return kErrorGeneralFailure;
    case ETXTBSY:
    case EBUSY:
    // On Linux EAGAIN is the same number, so it lands here too; a case of its own would be a
    // duplicate and would not compile.
    case EWOULDBLOCK: return kErrorSharingViolation;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENOTEMPTY:
    // POSIX lets rmdir report a directory that still has entries as either of these. An EEXIST
    // from any other call takes the same code.
    case EEXIST: return kErrorDirectoryNotEmpty;
    case ENAMETOOLONG: return kErrorNameTooLong;
    case EXDEV: return kErrorNotSameDevice;
    case EOPNOTSUPP:
    case ENOSYS: return kErrorNotSupported;
    // An error without a case, EINVAL or ELOOP for example, becomes a general failure, which
    // DescriptionOfCode then words as EIO.
    default: return kErrorGeneralFailure;
  }
}

// Call it straight after the failed call: a close or another library call in between may overwrite
// errno.
KorRc LastHostError() {
  return CodeOfHostError(errno);
}

// Not an exact inverse of CodeOfHostError: EPERM becomes kErrorAccessDenied there, and is worded
// here as EACCES.
std::string DescriptionOfCode(KorRc rc) {
  // The condition that most often gives each code.
  static constexpr struct {
    KorRc code;
    int error;
  } kConditions[] = {
      {kErrorFileNotFound, ENOENT},      {kErrorPathNotFound, ENOENT},
      {kErrorOpenFailed, ENOENT},        {kErrorTooManyOpenFiles, EMFILE},
      {kErrorAccessDenied, EACCES},      {kErrorNotEnoughMemory, ENOMEM},
      {kErrorWriteProtect, EROFS},       {kErrorGeneralFailure, EIO},
      {kErrorDiskFull, ENOSPC},          {kErrorDirectoryNotEmpty, ENOTEMPTY},
      {kErrorNameTooLong, ENAMETOOLONG}, {kErrorFileExists, EEXIST},
      {kErrorNotSameDevice, EXDEV},      {kErrorNotSupported, EOPNOTSUPP},
      {kErrorInvalidParameter, EINVAL},
  };
  // Several errors share this code, so it gets a sentence of its own, not the text of one of them.
  if (rc == kErrorSharingViolation) return "In use by another program, whose sharing denies this";
  for (const auto& condition : kConditions) {
    if (condition.code == rc) return std::strerror(condition.error);
  }
  return "Error " + std::to_string(CodeOf(rc));
}

namespace {

// Each refusal's description; "%s" stands for its values in turn.
constexpr struct {
  RefusalKind kind;
  // The slots must stand in the order in which the refusal carries its values.
  const char* description;
} kRefusalDescriptions[] = {
    {RefusalKind::kDirectory, "Is a directory"},
    {RefusalKind::kNotARegularFile, "Not a regular file"},
    {RefusalKind::kDanglingLink, "not created through a link that leads to no file"},
    {RefusalKind::kStickyLink, "not followed as %s: a link of %s's in %s"},
    {RefusalKind::kLinkOfTwoUsers, "leads nowhere from %s's directory: a link of %s's in %s"},
    {RefusalKind::kLinkLedElsewhere, "leads only to %s's files: a link of %s's in %s"},
    {RefusalKind::kClimbedElsewhere,
     "a \"..\" after it leads only to %s's directories: a link of %s's in %s"},
    {RefusalKind::kDotDotMoved, "\"..\" of %s no longer leads back to %s"},
    {RefusalKind::kNamesNotVouchedFor,
     "a file of %s's with %s names, which %s's directory does not vouch for"},
    {RefusalKind::kNotEntered,
     "not entered: %s, a directory of %s's in one of %s's (chown it to %s to allow it)"},
    {RefusalKind::kOpenToRenames,
     "not entered: %s, in a directory that others may write and rename in, %s (set its "
     "sticky bit to allow it)"},
    {RefusalKind::kClimbedToAnotherOwner,
     "not climbed: \"..\" of %s, a directory of %s's, leads to one of %s's"},
    {RefusalKind::kNotTheHoldersFile, "not read as %s: a file of %s's in a directory of %s's"},
    {RefusalKind::kKernelFiles, "leads into the kernel's own files (%s): a link of %s's in %s"},
    {RefusalKind::kNameTooLong, "a name of %s bytes, longer than a listing holds (%s)"},
};

// The text of the host's list of users, or "" where there is none (an
// empty chroot). Read as a file: a static program cannot ask the system's
// name services, and a restore system keeps its users there.
std::string ListOfUsers(int hostRoot) {
  // The path has no leading slash: with one, openat would ignore `hostRoot` and read the running
  // system's list.
  const int fd = openat(hostRoot, "etc/passwd", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  std::string text;
  if (fd < 0) return text;
  char buffer[16384];
  ssize_t got = 0;
  // A read error ends the loop like the end of the file, and the text read so far is kept.
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return text;
}

// The name of `user` in `users` (lines "name:password:uid:..."), else
// "user N".
std::string NameOfUser(const std::string& users, uid_t user) {
  // For user 0 and the line "root:x:0:0:", nameEnd is 4 and uidAt 6, and the two characters from 7
  // match "0:". The colon in the comparison keeps user 100 from matching 1000. The first matching
  // line wins.
  const std::string number = std::to_string(user);
  std::size_t line = 0;
  while (line < users.size()) {
    std::size_t end = users.find('\n', line);
    if (end == std::string::npos) end = users.size();
    const std::size_t nameEnd = users.find(':', line);
    // A search can run on into later lines, so both colons count only before `end`; npos, the
    // largest value, fails the same test.
    const std::size_t uidAt = nameEnd < end ? users.find(':', nameEnd + 1) : std::string::npos;
    if (uidAt < end && nameEnd > line &&
        users.compare(uidAt + 1, number.size() + 1, number + ":") == 0) {
      return users.substr(line, nameEnd - line);
    }
    line = end + 1;
  }
  return "user " + number;
}

}  // namespace

std::string DescriptionOfRefusal(const Refusal& refusal, int hostRoot) {
  const char* description = "";
  for (const auto& row : kRefusalDescriptions) {
    if (row.kind == refusal.kind) description = row.description;
  }
  // Index 0 is the user id alternative. The list is read once for all values, and only if one of
  // them needs it.
  const bool namesUsers = std::any_of(refusal.values.begin(), refusal.values.end(),
                                      [](const RefusalValue& v) { return v.index() == 0; });
  const std::string users = namesUsers ? ListOfUsers(hostRoot) : std::string();
  std::vector<std::string> values;
  for (const RefusalValue& value : refusal.values) {
    values.push_back(value.index() == 0 ? NameOfUser(users, std::get<uid_t>(value))
                                        : std::get<std::string>(value));
  }
  return FillSlots(description, values);
}

}  // namespace kelvarix
