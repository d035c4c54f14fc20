#include "platform/linux/search_texts.h"

#include <algorithm>

namespace kelvarix {

namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// The length of `path` without its trailing "/" and "/." parts, which would
// make the kernel follow a link named before them.
std::size_t WithoutTrailingSlashes(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      return path.size();
    }
  }
}

}  // namespace

std::optional<TextMatch> SearchTexts::Find(std::string_view path) const {
  if (texts_.empty() || path.empty()) return std::nullopt;
  if (const auto self = Named(path)) return TextMatch{*self, true, path.size(), path.size()};
  const std::size_t end = WithoutTrailingSlashes(path);
  // From the right, so that the longest text wins: separators with
  // something after them.
  for (std::size_t i = end - 1; i-- > 0;) {
    if (!IsSeparator(path[i])) continue;
    if (const auto search = Named(path.substr(0, i))) return TextMatch{*search, false, i, end};
  }
  return std::nullopt;
}

std::optional<SearchHandle> SearchTexts::Named(std::string_view text) const {
  const auto sameLength = byLength_.find(text.size());
  if (sameLength == byLength_.end()) return std::nullopt;
  for (auto s = sameLength->second.rbegin(); s != sameLength->second.rend(); ++s) {
    if (Spells(&texts_.at(*s), text)) return *s;
  }
  return std::nullopt;
}

bool SearchTexts::Spells(const Text* t, std::string_view text) {
  for (; t->parent != nullptr; t = t->parent) {
    const std::size_t partAt = text.size() - t->part.size();
    if (text.substr(partAt) != t->part || text[partAt - 1] != t->separator) return false;
    text = text.substr(0, partAt - 1);
  }
  return text == t->part;
}

void SearchTexts::Add(SearchHandle search, std::string_view text, std::optional<TextMatch> within) {
  Text t;
  t.length = text.size();
  // A second search of a directory keeps a whole text of its own.
  const auto parent = within && !within->self ? texts_.find(within->search) : texts_.end();
  if (parent != texts_.end()) {
    t.parent = &parent->second;
    t.parentHandle = parent->first;
    t.separator = text[within->separator];
    t.part = std::string(text.substr(within->separator + 1));
    ++parent->second.sharers;
  } else {
    t.part = std::string(text);
  }
  byLength_[t.length].push_back(search);
  texts_[search] = std::move(t);
}

std::string SearchTexts::TextOf(SearchHandle search) const {
  std::vector<const Text*> chain;
  for (const Text* t = &texts_.at(search); t != nullptr; t = t->parent) chain.push_back(t);
  std::string text;
  text.reserve(chain.front()->length);
  for (auto t = chain.rbegin(); t != chain.rend(); ++t) {
    if ((*t)->parent != nullptr) text += (*t)->separator;
    text += (*t)->part;
  }
  return text;
}

void SearchTexts::Remove(SearchHandle search) {
  const auto it = texts_.find(search);
  if (it == texts_.end()) return;
  if (it->second.sharers != 0) {
    // Rare: a search closed while searches inside it stay open. They take a
    // whole copy of their text.
    for (auto& [handle, t] : texts_) {
      if (t.parent == &it->second) {
        t.part = TextOf(handle);
        t.parent = nullptr;
      }
    }
  }
  if (it->second.parent != nullptr) --texts_.at(it->second.parentHandle).sharers;
  auto& sameLength = byLength_[it->second.length];
  sameLength.erase(std::remove(sameLength.begin(), sameLength.end(), search), sameLength.end());
  if (sameLength.empty()) byLength_.erase(it->second.length);
  texts_.erase(it);
}

}  // namespace kelvarix
