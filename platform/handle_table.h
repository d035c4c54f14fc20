// The handles of one kind that a layer hands out (open files, searches):
// numbers from 1 up, never handed out twice while the layer lives, each with
// the layer's own record of what it holds.
#pragma once

#include <cstddef>
#include <map>
#include <type_traits>
#include <utility>

#include "platform/kor_types.h"

namespace kelvarix {

template <typename Handle, typename Entry>
class HandleTable {
 public:
  using Map = std::map<Handle, Entry>;

  // Records `entry` under a new handle.
  Handle Add(Entry entry) {
    const Handle handle{next_++};
    entries_.emplace(handle, std::move(entry));
    return handle;
  }
  // Records `entry` under a handle handed out before (a search started
  // again on its own handle).
  void Put(Handle handle, Entry entry) { entries_[handle] = std::move(entry); }

  typename Map::iterator find(Handle handle) { return entries_.find(handle); }
  typename Map::const_iterator find(Handle handle) const { return entries_.find(handle); }
  const Entry& at(Handle handle) const { return entries_.at(handle); }
  bool contains(Handle handle) const { return entries_.count(handle) != 0; }
  void erase(typename Map::iterator it) { entries_.erase(it); }
  std::size_t size() const { return entries_.size(); }
  typename Map::iterator begin() { return entries_.begin(); }
  typename Map::iterator end() { return entries_.end(); }
  typename Map::const_iterator begin() const { return entries_.begin(); }
  typename Map::const_iterator end() const { return entries_.end(); }

 private:
  Map entries_;
  std::underlying_type_t<Handle> next_ = 1;
};

}  // namespace kelvarix
