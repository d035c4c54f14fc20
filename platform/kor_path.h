// A path as the services take it. A text the program was given, and a text
// built from one, is looked up by the layer's rules, name by name. The tree
// walk's paths instead say what an open search listed: an entry of the
// directory that search lists, or that directory itself. The layer acts
// relative to the search's open directory and never looks such a text up,
// so a directory renamed or swapped for a link meanwhile cannot turn the
// walk elsewhere, and a name holding a backslash or ".." is that name.
//
// A path does not own its texts: it views the caller's, which must outlive
// the call it is given to (the walk's one text, which a deep tree makes
// long, is never copied).
#pragma once

#include <string>
#include <string_view>

#include "platform/kor_types.h"

namespace kelvarix {

class KorPath {
 public:
  enum class Kind {
    kText,    // a text to look up
    kEntry,   // the entry `name()` of the directory that `search()` lists
    kListed,  // the directory that `search()` lists, or holds (KorHoldDirectory)
  };

  // A text to look up: what the program was given.
  KorPath(const std::string& text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  KorPath(const char* text) : text_(text) {}         // NOLINT(google-explicit-constructor)

  // The entry `name` of the directory that the open search `search` lists;
  // `text` is how the walk prints it. For a search's pattern, `text` ends
  // in the pattern's wildcard, after a separator.
  static KorPath Entry(SearchHandle search, std::string_view name, std::string_view text) {
    return KorPath(Kind::kEntry, search, name, text);
  }
  // The directory that the open search `search` lists, or that it holds
  // (a search that KorHoldDirectory started).
  static KorPath Listed(SearchHandle search, std::string_view text) {
    return KorPath(Kind::kListed, search, {}, text);
  }

  Kind kind() const { return kind_; }
  // What the walk prints, or the text to look up.
  std::string_view text() const { return text_; }
  SearchHandle search() const { return search_; }
  std::string_view name() const { return name_; }
  // A search's wildcard: the text's last part, after its last separator.
  std::string_view Wildcard() const {
    const std::size_t cut = text_.find_last_of("\\/");
    return cut == std::string_view::npos ? text_ : text_.substr(cut + 1);
  }

 private:
  KorPath(Kind kind, SearchHandle search, std::string_view name, std::string_view text)
      : kind_(kind), search_(search), name_(name), text_(text) {}

  Kind kind_ = Kind::kText;
  SearchHandle search_{};
  std::string_view name_;
  std::string_view text_;
};

}  // namespace kelvarix
