// The part of the services that is the same on every host, written once:
// the searches' life (their arguments checked, a handle given or taken
// over, the listing handed out entry by entry, the close) and the memory
// blocks (their sizes, and which are held). A host's layer derives from it
// with `Search`, its record of one search, and gives the native calls
// below; the services this class gives are marked kPortable in
// service_list.h, and a layer declares only the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "platform/handle_table.h"
#include "platform/services.h"

namespace kelvarix {

template <typename Search>
class PortableServices : public Services {
 public:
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

  std::size_t OpenSearchCount() const { return searches_.size(); }
  std::size_t HeldBlockCount() const { return blocks_.size(); }

 protected:
  PortableServices() = default;
  // A layer's destructor ends what is still open (EndSearch, UnmapBlock):
  // the native calls are its own, gone by the time this one runs.
  ~PortableServices() override = default;
  PortableServices(const PortableServices&) = delete;
  PortableServices& operator=(const PortableServices&) = delete;

  // ---- The native calls ----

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

  HandleTable<SearchHandle, Search> searches_;
  std::unordered_map<void*, std::size_t> blocks_;  // each block's size
};

}  // namespace kelvarix
