#include "tests/memory_services.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kelvarix::testing {

namespace {

// Attributes that a search's mask must ask for before an entry with them is
// listed (as on every host).
constexpr std::uint32_t kMayHaveAttributes = kAttrHidden | kAttrSystem | kAttrDirectory;
constexpr std::size_t kPage = 4096;

// The names of a text, without its drive, its separators and its "." parts.
std::vector<std::string> NamesOf(std::string_view text) {
  if (text.size() >= 2 && text[1] == ':') text.remove_prefix(2);
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find_first_of("\\/", at), text.size());
    const std::string_view name = text.substr(at, end - at);
    if (!name.empty() && name != ".") names.emplace_back(name);
    at = end + 1;
  }
  return names;
}

// A wildcard's match: "*.*" and "*" match every name, "?" any one byte.
bool Matches(std::string_view wildcard, std::string_view name) {
  if (wildcard == "*.*") return true;
  if (wildcard.empty()) return name.empty();
  if (wildcard.front() == '*') {
    for (std::size_t skip = 0; skip <= name.size(); ++skip) {
      if (Matches(wildcard.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  if (name.empty() || (wildcard.front() != '?' && wildcard.front() != name.front())) return false;
  return Matches(wildcard.substr(1), name.substr(1));
}

void AddContents(const MemoryNode& node, const std::string& prefix,
                 std::vector<std::string>* paths) {
  for (const auto& [name, child] : node.entries) {
    paths->push_back(prefix + name);
    if (child->directory) AddContents(*child, prefix + name + "/", paths);
  }
}

}  // namespace

MemoryServices::MemoryServices(std::uint32_t bootDrive, std::uint32_t major, std::uint32_t minor)
    : bootDrive_(bootDrive), major_(major), minor_(minor) {
  root_->directory = true;
}

MemoryServices::~MemoryServices() {
  for (const auto& [block, size] : blocks_) UnmapBlock(block, size);
}

// ---- The tree ----

std::shared_ptr<MemoryNode> MemoryServices::Make(std::string_view path, bool directory,
                                                 std::uint32_t attributes) {
  std::shared_ptr<MemoryNode> node = root_;
  const std::vector<std::string> names = NamesOf(path);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::shared_ptr<MemoryNode>& child = node->entries[names[i]];
    if (!child) {
      child = std::make_shared<MemoryNode>();
      child->directory = i + 1 < names.size() || directory;
    }
    node = child;
  }
  node->attributes = attributes & ~kAttrDirectory;
  return node;
}

void MemoryServices::MakeDirectory(std::string_view path, std::uint32_t attributes) {
  Make(path, true, attributes);
}

void MemoryServices::MakeFile(std::string_view path, std::uint32_t attributes) {
  Make(path, false, attributes);
}

MemoryNode* MemoryServices::NodeAt(std::string_view path) const {
  Place place;
  return LocateText(path, &place) == kNoError ? place.node.get() : nullptr;
}

std::vector<std::string> MemoryServices::Contents(std::string_view path) const {
  std::vector<std::string> paths;
  if (const MemoryNode* node = NodeAt(path)) AddContents(*node, "", &paths);
  return paths;
}

KorRc MemoryServices::LocateText(std::string_view text, Place* place) const {
  std::vector<Place> way{Place{nullptr, "", root_}};  // from the root down, for ".."
  const std::vector<std::string> names = NamesOf(text);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Place& here = way.back();
    if (!here.node->directory) return kErrorPathNotFound;
    if (names[i] == "..") {
      if (way.size() > 1) way.pop_back();
      continue;
    }
    const auto it = here.node->entries.find(names[i]);
    if (it == here.node->entries.end()) {
      if (i + 1 < names.size()) return kErrorPathNotFound;
      *place = Place{here.node, names[i], nullptr};
      return kErrorFileNotFound;
    }
    way.push_back(Place{here.node, names[i], it->second});
  }
  *place = way.back();
  return kNoError;
}

// An entry of an open search, the directory it lists, or the one a hold
// holds while its name still names it: never a text looked up again.
KorRc MemoryServices::Locate(const KorPath& path, Place* place) const {
  if (path.kind() == KorPath::Kind::kText) return LocateText(path.text(), place);
  const auto it = searches_.find(path.search());
  if (it == searches_.end()) return kErrorInvalidHandle;
  const Search& search = it->second;
  if (search.holds && search.holder) {
    const auto named = search.holder->entries.find(search.holderName);
    if (named == search.holder->entries.end() || named->second != search.directory) {
      return kErrorPathNotFound;
    }
    if (path.kind() == KorPath::Kind::kListed) {
      *place = Place{search.holder, search.holderName, search.directory};
      return kNoError;
    }
  } else if (path.kind() == KorPath::Kind::kListed) {
    *place = Place{nullptr, "", search.directory};
    return kNoError;
  }
  const std::string name(path.name());
  const auto entry = search.directory->entries.find(name);
  *place = Place{search.directory, name,
                 entry == search.directory->entries.end() ? nullptr : entry->second};
  return place->node ? kNoError : kErrorFileNotFound;
}

// ---- Searches ----

KorRc MemoryServices::SearchedDirectory(const KorPath& pattern, Place* place) const {
  KorRc rc = kNoError;
  if (pattern.kind() == KorPath::Kind::kText) {
    const std::string_view text = pattern.text();
    const std::size_t cut = text.find_last_of("\\/");
    rc = LocateText(cut == std::string_view::npos ? "." : text.substr(0, cut + 1), place);
  } else {
    rc = Locate(pattern, place);
  }
  if (rc == kErrorFileNotFound || (rc == kNoError && !place->node->directory)) {
    return kErrorPathNotFound;
  }
  return rc;
}

void MemoryServices::Describe(const std::string& name, const MemoryNode& node, FindEntry* entry) {
  entry->size = static_cast<std::uint32_t>(node.size);
  entry->allocatedSize = static_cast<std::uint32_t>((node.size + kPage - 1) / kPage * kPage);
  entry->attributes = node.attributes | (node.directory ? kAttrDirectory : 0);
  if (name == "..") entry->attributes = kAttrDirectory;
}

KorRc MemoryServices::FetchEntry(Search& search, FindEntry* buffer) {
  while (search.next < search.names.size()) {
    const std::string& name = search.names[search.next++];
    const bool dots = name == "." || name == "..";
    const auto it = search.directory->entries.find(name);
    if (!dots && it == search.directory->entries.end()) continue;  // gone since the listing
    FindEntry entry;
    const KorRc rc = SetEntryName(name, &entry);
    if (rc != kNoError) return rc;
    Describe(name, dots ? *search.directory : *it->second, &entry);
    if ((entry.attributes & kMayHaveAttributes & ~search.mask) != 0) continue;
    *buffer = entry;
    return kNoError;
  }
  return kErrorNoMoreFiles;
}

KorRc MemoryServices::StartSearch(const KorPath& pattern, FindAttributes mask, Search* search,
                                  FindEntry* first) {
  Place place;
  const KorRc rc = SearchedDirectory(pattern, &place);
  if (rc != kNoError) return rc;
  search->directory = place.node;
  search->mask = mask.bits;
  const std::string_view wildcard = pattern.Wildcard();
  if (place.node != root_ && Matches(wildcard, ".")) search->names = {".", ".."};
  for (const auto& [name, node] : place.node->entries) {
    if (Matches(wildcard, name)) search->names.push_back(name);
  }
  return FetchEntry(*search, first);
}

KorRc MemoryServices::EndSearch(Search&) {
  return kNoError;
}

KorRc MemoryServices::Hold(const KorPath& pattern, Search* hold) {
  Place place;
  const KorRc rc = SearchedDirectory(pattern, &place);
  if (rc != kNoError) return rc;
  hold->holds = true;
  hold->directory = place.node;
  hold->holder = place.holder;
  hold->holderName = place.name;
  return kNoError;
}

// ---- Removal ----

KorRc MemoryServices::RemoveNamedFile(const KorPath& path) {
  Place place;
  const KorRc rc = Locate(path, &place);
  if (rc != kNoError) return rc;
  if (place.node->directory || !place.holder) return kErrorAccessDenied;
  if (place.node->inUse) return kErrorSharingViolation;
  if ((place.holder->attributes & kAttrReadOnly) != 0) return kErrorAccessDenied;
  place.holder->entries.erase(place.name);
  return kNoError;
}

KorRc MemoryServices::RemoveNamedDirectory(const KorPath& path) {
  Place place;
  KorRc rc = Locate(path, &place);
  if (rc == kErrorFileNotFound) rc = kErrorPathNotFound;
  if (rc != kNoError) return rc;
  if (!place.node->directory) return kErrorPathNotFound;
  if (!place.holder) return kErrorAccessDenied;
  if (!place.node->entries.empty()) return kErrorDirectoryNotEmpty;
  if ((place.node->attributes & kAttrReadOnly) != 0) return kErrorAccessDenied;
  place.holder->entries.erase(place.name);
  return kNoError;
}

// ---- Status ----

KorRc MemoryServices::StatusOfPath(const KorPath& path, FileStatus* status) {
  Place place;
  const KorRc rc = Locate(path, &place);
  if (rc != kNoError) return rc;
  *status = FileStatus{};
  status->size = static_cast<std::uint32_t>(place.node->size);
  status->attributes = place.node->attributes | (place.node->directory ? kAttrDirectory : 0);
  return kNoError;
}

KorRc MemoryServices::StampPath(const KorPath& path, const FileStatus& status) {
  Place place;
  const KorRc rc = Locate(path, &place);
  if (rc != kNoError) return rc;
  place.node->attributes = status.attributes & ~kAttrDirectory;
  return kNoError;
}

KorRc MemoryServices::ChangeCurrentDirectory(const KorPath& path) {
  Place place;
  const KorRc rc = Locate(path, &place);
  if (rc == kErrorFileNotFound || (rc == kNoError && !place.node->directory)) {
    return kErrorPathNotFound;
  }
  return rc;
}

// ---- Files: only held, to tell whether another program has them ----

KorRc MemoryServices::OpenNamedFile(const KorPath& path, OpenAction action, OpenMode mode,
                                    FileHandle* handle, ActionTaken* actionTaken) {
  if (action != OpenAction::kOpenIfExists || mode.access != Access::kReadOnly) {
    return kErrorNotSupported;
  }
  Place place;
  const KorRc rc = Locate(path, &place);
  if (rc == kErrorFileNotFound) return kErrorOpenFailed;
  if (rc != kNoError) return rc;
  if (place.node->directory) return kErrorAccessDenied;
  if (place.node->inUse && mode.sharing != Sharing::kDenyNone) return kErrorSharingViolation;
  *handle = files_.Add(MemoryFile{place.node});
  *actionTaken = ActionTaken::kExisted;
  return kNoError;
}

KorRc MemoryServices::CloseFile(OpenFile&) {
  return kNoError;
}

KorRc MemoryServices::ReadFrom(OpenFile&, void*, std::uint32_t, std::uint32_t*) {
  return kErrorNotSupported;
}
KorRc MemoryServices::WriteTo(OpenFile&, const void*, std::uint32_t, std::uint32_t*) {
  return kErrorNotSupported;
}
KorRc MemoryServices::MoveRange(OpenFile&, OpenFile&, std::uint32_t, std::uint64_t*) {
  return kErrorNotSupported;
}
KorRc MemoryServices::SkipHoles(OpenFile&, OpenFile&, std::uint64_t*) {
  return kErrorNotSupported;
}
KorRc MemoryServices::FlushToMedium(OpenFile&) {
  return kErrorNotSupported;
}
KorRc MemoryServices::CarryExtendedAttributes(OpenFile&, OpenFile&,
                                              std::vector<AttributeLeftOut>*) {
  return kErrorNotSupported;
}
KorRc MemoryServices::Seek(OpenFile&, std::int32_t, SeekFrom, std::uint32_t*) {
  return kErrorNotSupported;
}
KorRc MemoryServices::StatusOfOpen(OpenFile&, FileStatus*) {
  return kErrorNotSupported;
}
KorRc MemoryServices::StampOpen(OpenFile&, const FileStatus&) {
  return kErrorNotSupported;
}
KorRc MemoryServices::DeleteOpen(OpenFile&) {
  return kErrorNotSupported;
}

KorRc MemoryServices::ReopenFile(OpenFile&, OpenAction, OpenMode, FileHandle*) {
  return kErrorNotSupported;
}

// Nothing to confine: the tree is the process's own memory.
KorRc MemoryServices::ConfineJob(JobKind, OpenFile*, const KorPath&) {
  return kNoError;
}

// ---- System ----

KorRc MemoryServices::SystemValue(std::uint32_t index, std::uint32_t* value) {
  switch (index) {
    case kSysBootDrive: *value = bootDrive_; return kNoError;
    case kSysVersionMajor: *value = major_; return kNoError;
    case kSysVersionMinor: *value = minor_; return kNoError;
    default: return kErrorInvalidParameter;
  }
}

void* MemoryServices::MapBlock(std::uint32_t size) {
  void* block = ::operator new (size, std::align_val_t{kPage}, std::nothrow);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

KorRc MemoryServices::UnmapBlock(void* block, std::size_t) {
  ::operator delete (block, std::align_val_t{kPage});
  return kNoError;
}

void MemoryServices::EndProcess(std::uint32_t code) {
  std::exit(static_cast<int>(code));
}

std::string MemoryServices::DescribeCode(KorRc rc) const {
  return "error " + std::to_string(CodeOf(rc));
}

std::string MemoryServices::DescribeRefusal(const MemoryRefusal&) const {
  return {};
}

}  // namespace kelvarix::testing
