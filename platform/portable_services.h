// The services, written once over the native calls of a host: every
// service is given here, and a host's layer gives only the native calls
// (the pure virtual functions below), each on what the services found and
// checked. Here are the searches' life (their arguments checked, a handle
// given or taken over, the listing handed out entry by entry, the close),
// the open files' table (each service on an open file finds its record and
// checks its arguments before the native call) and their close, the opens'
// arguments, the status records' level and length, the confinement's
// arguments, the memory blocks (their sizes, and which are held), the
// system values' range and layout, and which refusal a code's description
// belongs to. A layer derives from this class with its records of one
// search (`Search`), of one open file (`File`) and of a refusal of its own
// (`Refusal`). A fake of the native calls derives from it as well
// (tests/memory_services.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/handle_table.h"
#include "platform/services.h"
#include "platform/status_dates.h"

namespace kelvarix {

template <typename Search, typename File, typename Refusal>
class PortableServices : public Services {
 public:
  // ---- Opens ----

  // A status-only handle comes from KorReopen alone; a create or a replace
  // is for writing.
  KorRc KorOpen(const KorPath& path, FileHandle* handle, ActionTaken* actionTaken, std::uint32_t,
                std::uint32_t, OpenAction action, OpenMode mode, const void*) final {
    if (mode.access == Access::kStatusOnly) return kErrorInvalidParameter;
    const bool creates =
        action == OpenAction::kCreateIfNew || action == OpenAction::kCreateOrReplace;
    if (action != OpenAction::kOpenIfExists && !(creates && mode.access == Access::kWriteOnly)) {
      return kErrorInvalidParameter;
    }
    return OpenNamedFile(path, action, mode, handle, actionTaken);
  }

  // Only a writer empties; only a reader reads past the cache.
  KorRc KorReopen(FileHandle handle, FileHandle* newHandle, OpenAction action,
                  OpenMode mode) final {
    File* origin = FileOf(handle);
    if (origin == nullptr) return kErrorInvalidHandle;
    const bool empties =
        action == OpenAction::kReplaceIfExists && mode.access == Access::kWriteOnly;
    if (action != OpenAction::kOpenIfExists && !empties) return kErrorInvalidParameter;
    if (mode.noCache && mode.access != Access::kReadOnly) return kErrorInvalidParameter;
    return ReopenFile(*origin, action, mode, newHandle);
  }

  // ---- Services on open files ----

  KorRc KorRead(FileHandle handle, void* buffer, std::uint32_t length,
                std::uint32_t* bytesRead) final {
    File* file = FileOf(handle);
    return file == nullptr ? kErrorInvalidHandle : ReadFrom(*file, buffer, length, bytesRead);
  }

  KorRc KorWrite(FileHandle handle, const void* buffer, std::uint32_t length,
                 std::uint32_t* bytesWritten) final {
    File* file = FileOf(handle);
    return file == nullptr ? kErrorInvalidHandle : WriteTo(*file, buffer, length, bytesWritten);
  }

  KorRc KorCopyRange(FileHandle source, FileHandle destination, std::uint32_t length,
                     std::uint64_t* moved) final {
    *moved = 0;
    File* from = FileOf(source);
    File* to = FileOf(destination);
    if (from == nullptr || to == nullptr) return kErrorInvalidHandle;
    return MoveRange(*from, *to, length, moved);
  }

  KorRc KorPassHoles(FileHandle first, FileHandle second, std::uint64_t* passed) final {
    *passed = 0;
    File* one = FileOf(first);
    File* other = FileOf(second);
    if (one == nullptr || other == nullptr) return kErrorInvalidHandle;
    if (first == second) return kErrorInvalidParameter;
    return SkipHoles(*one, *other, passed);
  }

  KorRc KorFlush(FileHandle handle) final {
    File* file = FileOf(handle);
    return file == nullptr ? kErrorInvalidHandle : FlushToMedium(*file);
  }

  KorRc KorCopyExtendedAttributes(FileHandle source, FileHandle destination,
                                  std::vector<AttributeLeftOut>* leftOut) final {
    File* from = FileOf(source);
    File* to = FileOf(destination);
    if (from == nullptr || to == nullptr) return kErrorInvalidHandle;
    return CarryExtendedAttributes(*from, *to, leftOut);
  }

  KorRc KorSetFilePtr(FileHandle handle, std::int32_t distance, SeekFrom method,
                      std::uint32_t* newPosition) final {
    File* file = FileOf(handle);
    if (file == nullptr) return kErrorInvalidHandle;
    if (method > SeekFrom::kEnd) return kErrorInvalidParameter;
    return Seek(*file, distance, method, newPosition);
  }

  KorRc KorQueryFileInfo(FileHandle handle, InfoLevel level, FileStatus* status,
                         std::uint32_t length) final {
    const KorRc checked = CheckStatusRecord(level, length);
    if (checked != kNoError) return checked;
    File* file = FileOf(handle);
    return file == nullptr ? kErrorInvalidHandle : StatusOfOpen(*file, status);
  }

  KorRc KorSetFileInfo(FileHandle handle, InfoLevel level, const FileStatus* status,
                       std::uint32_t length) final {
    const KorRc checked = CheckStatusRecord(level, length);
    if (checked != kNoError) return checked;
    File* file = FileOf(handle);
    return file == nullptr ? kErrorInvalidHandle : StampOpen(*file, *status);
  }

  // ---- Services on paths ----

  KorRc KorDelete(const KorPath& path) final { return RemoveNamedFile(path); }
  KorRc KorDeleteDir(const KorPath& path) final { return RemoveNamedDirectory(path); }
  KorRc KorSetCurrentDir(const KorPath& path) final { return ChangeCurrentDirectory(path); }

  KorRc KorQueryPathInfo(const KorPath& path, InfoLevel level, FileStatus* status,
                         std::uint32_t length) final {
    const KorRc checked = CheckStatusRecord(level, length);
    return checked != kNoError ? checked : StatusOfPath(path, status);
  }

  KorRc KorSetPathInfo(const KorPath& path, InfoLevel level, const FileStatus* status,
                       std::uint32_t length, std::uint32_t) final {
    const KorRc checked = CheckStatusRecord(level, length);
    return checked != kNoError ? checked : StampPath(path, *status);
  }

  // A copy names its source's handle; an erase, the desktop its search
  // lists or its hold holds.
  KorRc KorConfine(JobKind job, FileHandle source, const KorPath& place) final {
    if (job != JobKind::kCopy && job != JobKind::kErase) return kErrorInvalidParameter;
    File* read = job == JobKind::kCopy ? FileOf(source) : nullptr;
    if (job == JobKind::kCopy && read == nullptr) return kErrorInvalidHandle;
    const bool listed =
        place.kind() == KorPath::Kind::kListed && searches_.contains(place.search());
    if (job == JobKind::kErase && !listed) return kErrorInvalidHandle;
    return ConfineJob(job, read, place);
  }

  KorRc KorDeleteFile(FileHandle handle) final {
    File* file = FileOf(handle);
    return file == nullptr ? kErrorInvalidHandle : DeleteOpen(*file);
  }

  KorRc KorClose(FileHandle handle) final {
    const auto it = files_.find(handle);
    if (it == files_.end()) return kErrorInvalidHandle;
    File file = std::move(it->second);
    files_.erase(it);
    return CloseFile(file);
  }

  KorRc KorFindFirst(const KorPath& pattern, SearchHandle* handle, FindAttributes mask,
                     FindEntry* buffer, std::uint32_t length, std::uint32_t* count,
                     InfoLevel level) final {
    if (level != InfoLevel::kStandard) return kErrorInvalidLevel;
    if (length < kFindEntryRoom) return kErrorBufferOverflow;
    if (*count == 0) return kErrorInvalidParameter;
    if (*handle != kNewSearchHandle && !searches_.contains(*handle)) return kErrorInvalidHandle;
    Search search;
    const KorRc rc = StartSearch(pattern, mask, &search, buffer);
    if (rc != kNoError) return rc;
    // A search started on its own handle ends the one it had.
    if (*handle != kNewSearchHandle) {
      KorFindClose(*handle);
      searches_.Put(*handle, std::move(search));
    } else {
      *handle = searches_.Add(std::move(search));
    }
    *count = 1;
    return kNoError;
  }

  KorRc KorFindNext(SearchHandle handle, FindEntry* buffer, std::uint32_t length,
                    std::uint32_t* count) final {
    if (length < kFindEntryRoom) return kErrorBufferOverflow;
    const auto it = searches_.find(handle);
    if (it == searches_.end()) return kErrorInvalidHandle;
    const KorRc rc = FetchEntry(it->second, buffer);
    *count = rc == kNoError ? 1 : 0;
    return rc;
  }

  // Nothing of a search outlives its close.
  KorRc KorFindClose(SearchHandle handle) final {
    const auto it = searches_.find(handle);
    if (it == searches_.end()) return kErrorInvalidHandle;
    Search search = std::move(it->second);
    searches_.erase(it);
    return EndSearch(search);
  }

  KorRc KorHoldDirectory(const KorPath& pattern, SearchHandle* handle) final {
    if (pattern.kind() != KorPath::Kind::kText) return kErrorInvalidParameter;
    Search hold;
    const KorRc rc = Hold(pattern, &hold);
    if (rc != kNoError) return rc;
    *handle = searches_.Add(std::move(hold));
    return kNoError;
  }

  KorRc KorAllocMem(void** block, std::uint32_t size, MemoryUse) final {
    if (size == 0) return kErrorInvalidParameter;
    void* pages = MapBlock(size);
    if (pages == nullptr) return kErrorNotEnoughMemory;
    blocks_.emplace(pages, size);
    *block = pages;
    return kNoError;
  }

  KorRc KorFreeMem(void* block) final {
    const auto it = blocks_.find(block);
    if (it == blocks_.end()) return kErrorInvalidParameter;
    const std::size_t size = it->second;
    blocks_.erase(it);
    return UnmapBlock(block, size);
  }

  // Values 1 to 3 (kSysBootDrive...): 4 bytes each, from `first` on.
  KorRc KorQuerySysInfo(std::uint32_t first, std::uint32_t last, void* buffer,
                        std::uint32_t length) final {
    // 87 for an empty or reversed range, 111 for a buffer shorter than
    // one value per index.
    if (first == 0 || last < first) return kErrorInvalidParameter;
    // Counted in 64 bits: 2^30 values would need 2^32 bytes, 0 in 32 bits.
    if (length < (std::uint64_t{last} - first + 1) * 4) return kErrorBufferOverflow;
    auto* values = static_cast<unsigned char*>(buffer);
    for (std::uint32_t index = first; index <= last; ++index) {
      std::uint32_t value = 0;
      const KorRc rc = SystemValue(index, &value);
      if (rc != kNoError) return rc;
      std::memcpy(values + std::size_t{index - first} * sizeof value, &value, sizeof value);
    }
    return kNoError;
  }

  std::string DescriptionOf(KorRc rc) const final { return DescribeCode(rc); }

  // The one action there is: the whole process ends.
  void KorExit(ExitAction, std::uint32_t code) final { EndProcess(code); }

  // The layer's own words for why it refused the call that gave `rc`, if
  // that call was refused by the layer itself; else empty.
  std::string DescriptionOfRefusal(KorRc rc) const final {
    if (!refusal_ || refusal_->code != rc) return {};
    return DescribeRefusal(*refusal_);
  }

  std::size_t OpenFileCount() const { return files_.size(); }
  std::size_t OpenSearchCount() const { return searches_.size(); }
  std::size_t HeldBlockCount() const { return blocks_.size(); }

 protected:
  PortableServices() = default;
  // A layer's destructor ends what is still open (its files, EndSearch,
  // UnmapBlock):
  // the native calls are its own, gone by the time this one runs.
  ~PortableServices() override = default;
  PortableServices(const PortableServices&) = delete;
  PortableServices& operator=(const PortableServices&) = delete;

  // ---- The native calls ----

  // KorOpen and KorReopen, their arguments checked: each registers the
  // record of what it opened under `*handle` (`*newHandle`).
  virtual KorRc OpenNamedFile(const KorPath& path, OpenAction action, OpenMode mode,
                              FileHandle* handle, ActionTaken* actionTaken) = 0;
  virtual KorRc ReopenFile(File& origin, OpenAction action, OpenMode mode,
                           FileHandle* newHandle) = 0;
  // The services on an open file, as services.h says, given its record:
  // the handles were found and the arguments checked.
  virtual KorRc ReadFrom(File& file, void* buffer, std::uint32_t length,
                         std::uint32_t* bytesRead) = 0;
  virtual KorRc WriteTo(File& file, const void* buffer, std::uint32_t length,
                        std::uint32_t* bytesWritten) = 0;
  virtual KorRc MoveRange(File& source, File& destination, std::uint32_t length,
                          std::uint64_t* moved) = 0;
  virtual KorRc SkipHoles(File& first, File& second, std::uint64_t* passed) = 0;
  virtual KorRc FlushToMedium(File& file) = 0;
  virtual KorRc CarryExtendedAttributes(File& source, File& destination,
                                        std::vector<AttributeLeftOut>* leftOut) = 0;
  virtual KorRc Seek(File& file, std::int32_t distance, SeekFrom method,
                     std::uint32_t* newPosition) = 0;
  virtual KorRc StatusOfOpen(File& file, FileStatus* status) = 0;
  virtual KorRc StampOpen(File& file, const FileStatus& status) = 0;
  virtual KorRc DeleteOpen(File& file) = 0;
  // KorDelete, KorDeleteDir, KorSetCurrentDir, DescriptionOf and KorExit.
  virtual KorRc RemoveNamedFile(const KorPath& path) = 0;
  virtual KorRc RemoveNamedDirectory(const KorPath& path) = 0;
  virtual KorRc ChangeCurrentDirectory(const KorPath& path) = 0;
  virtual std::string DescribeCode(KorRc rc) const = 0;
  virtual void EndProcess(std::uint32_t code) = 0;
  // KorQueryPathInfo, KorSetPathInfo and KorConfine, their arguments
  // checked; `source` is the copy's source, nullptr for an erase.
  virtual KorRc StatusOfPath(const KorPath& path, FileStatus* status) = 0;
  virtual KorRc StampPath(const KorPath& path, const FileStatus& status) = 0;
  virtual KorRc ConfineJob(JobKind job, File* source, const KorPath& place) = 0;
  // Closes what the file's record has open; what its close answers.
  virtual KorRc CloseFile(File& file) = 0;

  // The record of an open file; nullptr for a handle that is not one.
  File* FileOf(FileHandle handle) {
    const auto it = files_.find(handle);
    return it == files_.end() ? nullptr : &it->second;
  }

  // Opens the directory that `pattern` names (a text to look up, an entry
  // of an open search, or a held directory) and lists it as KorFindFirst
  // says, into `*search`, with its first entry in `*first`. A failure
  // leaves nothing open.
  virtual KorRc StartSearch(const KorPath& pattern, FindAttributes mask, Search* search,
                            FindEntry* first) = 0;
  // The search's next entry that its mask lets through; 18 at the end.
  virtual KorRc FetchEntry(Search& search, FindEntry* entry) = 0;
  // Closes what the search (or hold) has open.
  virtual KorRc EndSearch(Search& search) = 0;
  // Holds the directory that a search of the text `pattern` would list,
  // as KorHoldDirectory says, into `*hold`. A failure leaves nothing open.
  virtual KorRc Hold(const KorPath& pattern, Search* hold) = 0;
  // A committed, zero-filled block of `size` bytes that begins on a page;
  // nullptr where there is none.
  virtual void* MapBlock(std::uint32_t size) = 0;
  virtual KorRc UnmapBlock(void* block, std::size_t size) = 0;
  // The system value `index`; 87 for an index the layer does not know.
  virtual KorRc SystemValue(std::uint32_t index, std::uint32_t* value) = 0;
  virtual std::string DescribeRefusal(const Refusal& refusal) const = 0;

  HandleTable<FileHandle, File> files_;
  HandleTable<SearchHandle, Search> searches_;
  std::unordered_map<void*, std::size_t> blocks_;  // each block's size
  // Why the layer refused the last call that it refused itself: what a
  // person is told, not a state that any service acts on, so the calls that
  // refuse keep it though they change nothing else. A call that looks a
  // path up starts afresh: no refusal of an earlier call is kept past it.
  mutable std::optional<Refusal> refusal_;
};

}  // namespace kelvarix
