#include "platform/windows/link_rules.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "platform/windows/owners.h"
#include "platform/windows/status_access.h"
#include "platform/windows/windows_paths.h"

namespace kelvarix {

namespace {

constexpr const wchar_t* kTrustedOwners[] = {
    L"S-1-5-18",                                                        // LOCAL SYSTEM
    L"S-1-5-32-544",                                                    // BUILTIN\Administrators
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};

constexpr const wchar_t* kSeparators = L"\\/";

bool SetsNoLimit(const std::wstring& owner, const std::wstring& user) {
  if (owner.empty()) return false;
  return owner == user || std::any_of(std::begin(kTrustedOwners), std::end(kTrustedOwners),
                                      [&](const wchar_t* trusted) { return owner == trusted; });
}

// The owner of what `path` names, opened with `flags`; empty where it
// cannot be opened or its owner cannot be read.
std::wstring OwnerAt(const std::wstring& path, DWORD flags) {
  const HANDLE file = CreateFileW(path.c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  std::wstring owner;
  if (file == INVALID_HANDLE_VALUE) return owner;
  if (!OwnerOf(file, &owner)) owner.clear();
  CloseHandle(file);
  return owner;
}

// Whether the reparse point at `path` is a link: a name surrogate (symbolic
// link, junction, mount point) or one whose tag the system does not tell
// (Wine tells none for a host's link). Other kinds (a cloud file's
// placeholder, a deduplicated file) are the file itself.
bool IsLink(const std::wstring& path) {
  const HANDLE file =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return true;
  FILE_ATTRIBUTE_TAG_INFO info{};
  const bool told = GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info);
  CloseHandle(file);
  return !told || info.ReparseTag == 0 || IsReparseTagNameSurrogate(info.ReparseTag);
}

// 0 when the link at `name`, in `directory`, may be followed, else 5 and
// why. `*user` is read at the first link of a path.
KorRc CheckLink(const std::wstring& directory, const std::wstring& name, std::wstring* user,
                std::optional<Refusal>* why) {
  if (user->empty() && !ProcessUser(user)) user->clear();
  LinkOwners owners;
  owners.user = *user;
  owners.directory = OwnerAt(directory, 0);
  owners.link = OwnerAt(name, FILE_FLAG_OPEN_REPARSE_POINT);
  owners.target = OwnerAt(name, 0);
  *why = RefusalOfLink(directory, name, owners);
  return *why ? kErrorAccessDenied : kNoError;
}

// 0 to go on past `name`, in `directory`; 5 when it is a link that may not
// be followed (and why), or a name the check may not look at.
KorRc CheckName(const std::wstring& directory, const std::wstring& name, std::wstring* user,
                std::optional<Refusal>* why) {
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return GetLastError() == ERROR_ACCESS_DENIED ? kErrorAccessDenied : kNoError;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || !IsLink(name)) return kNoError;
  return CheckLink(directory, name, user, why);
}

// Where each name of `path` ends, after its root.
std::vector<std::size_t> NameEnds(const std::wstring& path) {
  std::vector<std::size_t> ends;
  std::size_t at = path.find_first_not_of(kSeparators, RootLength(path));
  while (at != std::wstring::npos) {
    ends.push_back(std::min(path.find_first_of(kSeparators, at), path.size()));
    at = path.find_first_not_of(kSeparators, ends.back());
  }
  return ends;
}

// Whether `named` is `path` in the form the system names files: the same
// root, its letters in any case, and the same names letter for letter (a
// directory may tell names apart by case alone).
bool SameName(const std::wstring& path, const std::wstring& named) {
  const std::wstring expected = VerbatimPath(path);
  const std::size_t root = RootLength(expected);
  return named.size() == expected.size() &&
         CompareStringOrdinal(named.c_str(), static_cast<int>(root), expected.c_str(),
                              static_cast<int>(root), TRUE) == CSTR_EQUAL &&
         named.compare(root, std::wstring::npos, expected, root) == 0;
}

// Whether the system names the file at `path` by that path itself: then
// its lookup passed through no link, since a link's name is never the name
// of what it leads to. One open for the whole path, where a check name by
// name takes one query for each name. A path that it names otherwise
// (through a link, a short name, a substituted or mapped drive), or cannot
// open, is checked name by name.
bool NamedAsItself(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::wstring named(path.size() + 16, L'\0');  // room for "\\?\UNC\" and more
  const DWORD length = GetFinalPathNameByHandleW(
      file, named.data(), static_cast<DWORD>(named.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(file);
  if (length == 0 || length >= named.size()) return false;
  named.resize(length);
  return SameName(path, named);
}

}  // namespace

bool MayFollowLink(const LinkOwners& owners) {
  return !RefusalOfLink({}, {}, owners);
}

std::optional<Refusal> RefusalOfLink(const std::wstring& directory, const std::wstring& name,
                                     const LinkOwners& owners) {
  for (const std::wstring* hand : {&owners.directory, &owners.link}) {
    if (SetsNoLimit(*hand, owners.user)) continue;
    if (hand->empty()) {
      const std::wstring& untold = hand == &owners.directory ? directory : name;
      return Refusal{
          RefusalKind::kOwnerNotTold, kErrorAccessDenied, {PathValue(ShownPath(untold))}};
    }
    if (*hand != owners.target) {
      return Refusal{RefusalKind::kLinkLedElsewhere,
                     kErrorAccessDenied,
                     {OwnerValue(*hand), OwnerValue(owners.link), PathValue(ShownPath(directory))}};
    }
  }
  return std::nullopt;
}

bool MayEnterDirectory(const std::wstring& user, const std::wstring& holder,
                       const std::wstring& directory) {
  if (holder.empty() || SetsNoLimit(holder, user)) return true;
  return directory == holder;
}

KorRc CheckDirectoryToEnter(const std::wstring& path, std::optional<Refusal>* why) {
  const std::vector<std::size_t> ends = NameEnds(path);
  if (ends.empty()) return kNoError;  // a root is held by nothing
  const std::size_t holderEnd = ends.size() > 1 ? ends[ends.size() - 2] : RootLength(path);
  const std::wstring holder = OwnerAt(path.substr(0, holderEnd), 0);
  if (holder.empty()) return kNoError;
  std::wstring user;
  if (!ProcessUser(&user)) user.clear();
  const std::wstring directory = OwnerAt(path, FILE_FLAG_OPEN_REPARSE_POINT);
  if (MayEnterDirectory(user, holder, directory)) return kNoError;
  *why = Refusal{
      RefusalKind::kNotEntered, kErrorAccessDenied, {OwnerValue(directory), OwnerValue(holder)}};
  return kErrorAccessDenied;
}

KorRc CheckLinksOnPath(const std::wstring& path, LastName last, std::optional<Refusal>* why) {
  std::vector<std::size_t> ends = NameEnds(path);
  if (last == LastName::kNotFollowed && !ends.empty()) ends.pop_back();
  if (ends.empty() || NamedAsItself(path.substr(0, ends.back()))) return kNoError;
  std::wstring user;  // read at the first link
  std::size_t directory = RootLength(path);
  for (const std::size_t end : ends) {
    const KorRc rc = CheckName(path.substr(0, directory), path.substr(0, end), &user, why);
    if (rc != kNoError) return rc;
    directory = end;
  }
  return kNoError;
}

}  // namespace kelvarix
