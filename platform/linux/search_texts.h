// The directory texts of the layer's open searches, and the lookup of a path
// that begins with one of them. A search started inside another one (the
// tree walk's searches, each in its parent's) keeps only its own last part
// and shares the rest with that search, so that a walk thousands of levels
// deep holds memory linear in its depth, not in the square of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/kor_types.h"

namespace kelvarix {

// Where a path lies in an open search: the search's directory itself
// (`self`), or the name `path[separator + 1, nameEnd)` inside it, after the
// directory text and one separator. A name holds no trailing "/" or "/."
// part: the kernel would follow a link through them.
struct TextMatch {
  SearchHandle search = 0;
  bool self = false;
  std::size_t separator = 0;
  std::size_t nameEnd = 0;
};

class SearchTexts {
 public:
  // The open search whose directory text is `path` itself, else the one whose
  // text `path` begins with, followed by one separator ("\" or "/") and a
  // rest that is not empty once its trailing "/" and "/." parts are cut off.
  // That rest is one name: a backslash in it is part of the name, and a "/"
  // makes it a name that cannot exist. Where several match, the longest
  // text wins, and of equal texts the one added last.
  std::optional<TextMatch> Find(std::string_view path) const;

  // Records `text` as the directory text of `search`. `within` is what Find
  // gave for `text`, if anything: the new text then shares that search's.
  void Add(SearchHandle search, std::string_view text, std::optional<TextMatch> within);

  // Forgets the text of `search`. Texts that share it take a whole copy.
  void Remove(SearchHandle search);

  // The whole directory text of `search`.
  std::string TextOf(SearchHandle search) const;

  bool empty() const { return texts_.empty(); }

 private:
  struct Text {
    const Text* parent = nullptr;  // where set, `part` follows its text and `separator`
    SearchHandle parentHandle = 0;
    char separator = 0;
    std::string part;  // the last part, or the whole text when not shared
    std::size_t length = 0;
    std::size_t sharers = 0;  // texts that share this one
  };

  static bool Spells(const Text* t, std::string_view text);
  // The open search whose whole text is `text`, the one added last.
  std::optional<SearchHandle> Named(std::string_view text) const;

  // Elements of an unordered map keep their place, so texts may point to
  // the texts they share.
  std::unordered_map<SearchHandle, Text> texts_;
  // Searches by the length of their whole text, in the order they were added.
  std::unordered_map<std::size_t, std::vector<SearchHandle>> byLength_;
};

}  // namespace kelvarix
