#include "platform/linux/search_texts.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kelvarix {
namespace {

// Adds `text` as a search's directory text the way the layer does: sharing
// the text of the open search it lies in.
void AddAsTheLayerDoes(SearchTexts& texts, SearchHandle search, const std::string& text) {
  texts.Add(search, text, texts.Find(text));
}

TEST(SearchTextsTest, APathInsideAnOpenSearchNamesThatSearchAndOneName) {
  SearchTexts texts;
  AddAsTheLayerDoes(texts, 1, "C:\\DESK");
  AddAsTheLayerDoes(texts, 2, "C:\\DESK\\sub");
  AddAsTheLayerDoes(texts, 3, "C:\\DESK\\sub\\a\\b");  // a directory named "a\b"
  AddAsTheLayerDoes(texts, 4, "/t/desk/");             // as tab completion leaves it
  struct Row {
    std::string path;
    std::optional<SearchHandle> search;
    std::string name;  // "" for the search's directory itself
  };
  const Row rows[] = {
      {"C:\\DESK\\f", 1, "f"},
      {"C:\\DESK\\sub\\f", 2, "f"},                // the longest text wins
      {"C:\\DESK\\sub\\..\\keep", 2, "..\\keep"},  // the rest is one name
      {"C:\\DESK\\sub\\a\\b\\f", 3, "f"},
      {"C:\\DESK/sub\\f", 1, "sub\\f"},
      {"C:\\DESK\\sub/x/y", 2, "x/y"},  // one name that cannot exist
      {"C:\\DESK\\link/", 1, "link"},   // never "link/", which follows
      {"C:\\DESK\\link//./", 1, "link"},
      {"C:\\DESK\\sub", 2, ""},  // the directory itself
      {"/t/desk/", 4, ""},
      {"/t/desk/\\f/", 4, "f"},
      {"C:\\DESK\\", std::nullopt, ""},  // nothing after the separator
      {"C:\\DESK\\/", std::nullopt, ""},
      {"C:\\DESKTOP\\f", std::nullopt, ""},
      {"D:\\DESK\\f", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    const auto found = texts.Find(row.path);
    ASSERT_EQ(found.has_value(), row.search.has_value()) << row.path;
    if (!found) continue;
    EXPECT_EQ(found->search, *row.search) << row.path;
    EXPECT_EQ(found->self, row.name.empty()) << row.path;
    if (!found->self) {
      EXPECT_EQ(row.path.substr(found->separator + 1, found->nameEnd - found->separator - 1),
                row.name)
          << row.path;
    }
  }
  EXPECT_EQ(texts.TextOf(3), "C:\\DESK\\sub\\a\\b");
}

TEST(SearchTextsTest, OfEqualTextsTheOneAddedLastWins) {
  SearchTexts texts;
  AddAsTheLayerDoes(texts, 1, "/t");
  AddAsTheLayerDoes(texts, 2, "/t");
  EXPECT_EQ(texts.Find("/t\\x")->search, 2u);
  texts.Remove(2);
  EXPECT_EQ(texts.Find("/t\\x")->search, 1u);
  texts.Remove(1);
  EXPECT_FALSE(texts.Find("/t\\x").has_value());
  EXPECT_TRUE(texts.empty());
}

TEST(SearchTextsTest, ASearchClosedBeforeTheSearchesInsideItLeavesThemTheirWholeText) {
  SearchTexts texts;
  AddAsTheLayerDoes(texts, 1, "/t");
  AddAsTheLayerDoes(texts, 2, "/t\\a");
  AddAsTheLayerDoes(texts, 3, "/t\\a\\b");
  texts.Remove(2);
  EXPECT_EQ(texts.TextOf(3), "/t\\a\\b");
  EXPECT_EQ(texts.Find("/t\\a\\b\\f")->search, 3u);
  EXPECT_EQ(texts.Find("/t\\a\\f")->search, 1u);  // "a\f" is one name in /t now
  texts.Remove(1);
  EXPECT_EQ(texts.Find("/t\\a\\b\\f")->search, 3u);
  AddAsTheLayerDoes(texts, 4, "/t\\a\\b\\c");
  texts.Remove(3);
  EXPECT_EQ(texts.TextOf(4), "/t\\a\\b\\c");
  EXPECT_EQ(texts.Find("/t\\a\\b\\c\\f")->search, 4u);
}

// The rule of Find written out plainly, over whole texts: the table must give
// the same answer for every path, whatever was added and removed before.
class PlainTexts {
 public:
  void Add(SearchHandle search, const std::string& text) { open_.push_back({search, text}); }
  void Remove(SearchHandle search) {
    std::erase_if(open_, [&](const Open& o) { return o.search == search; });
  }
  // The search and the name ("" for the directory itself), or nothing.
  std::optional<std::pair<SearchHandle, std::string>> Find(const std::string& path) const {
    if (path.empty()) return std::nullopt;
    for (auto o = open_.rbegin(); o != open_.rend(); ++o) {
      if (o->text == path) return std::make_pair(o->search, std::string());
    }
    std::string cut = path;
    for (;;) {
      if (cut.size() > 1 && cut.back() == '/') {
        cut.pop_back();
      } else if (cut.size() > 2 && cut.ends_with("/.")) {
        cut.resize(cut.size() - 2);
      } else {
        break;
      }
    }
    const Open* best = nullptr;
    for (const Open& o : open_) {
      const std::size_t n = o.text.size();
      const bool inside =
          n + 1 < cut.size() && cut.compare(0, n, o.text) == 0 && (cut[n] == '\\' || cut[n] == '/');
      if (inside && (best == nullptr || n >= best->text.size())) best = &o;
    }
    if (best == nullptr) return std::nullopt;
    return std::make_pair(best->search, cut.substr(best->text.size() + 1));
  }
  std::vector<SearchHandle> Handles() const {
    std::vector<SearchHandle> handles;
    for (const Open& o : open_) handles.push_back(o.search);
    return handles;
  }
  std::string TextOf(SearchHandle search) const {
    for (const Open& o : open_) {
      if (o.search == search) return o.text;
    }
    return {};
  }

 private:
  struct Open {
    SearchHandle search;
    std::string text;
  };
  std::vector<Open> open_;  // in the order they were added
};

TEST(SearchTextsTest, FindsWhatAPlainModelFindsForRandomTextsAndPaths) {
  // Few letters, many separators and dots: texts that nest, repeat and end
  // in "/" or "/." come up often.
  const std::string letters = "ab.\\/";
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    auto word = [&](std::size_t most) {
      std::string w;
      for (std::size_t n = 1 + pick(most); n > 0; --n) w += letters[pick(letters.size())];
      return w;
    };
    SearchTexts texts;
    PlainTexts model;
    SearchHandle next = 1;
    for (int step = 0; step < 300; ++step) {
      const std::vector<SearchHandle> open = model.Handles();
      const std::size_t what = pick(10);
      // A path: inside an open text, or anything.
      std::string path =
          open.empty() || pick(4) == 0 ? word(8) : model.TextOf(open[pick(open.size())]);
      if (what != 0 && pick(5) != 0) {
        path += "\\/"[pick(2)];
        path += word(4);
      }
      if (what < 3) {
        AddAsTheLayerDoes(texts, next, path);
        model.Add(next++, path);
      } else if (what < 5 && !open.empty()) {
        const SearchHandle gone = open[pick(open.size())];
        texts.Remove(gone);
        model.Remove(gone);
      } else {
        const auto expected = model.Find(path);
        const auto found = texts.Find(path);
        ASSERT_EQ(found.has_value(), expected.has_value()) << "seed " << seed << ": " << path;
        if (!found) continue;
        EXPECT_EQ(found->search, expected->first) << "seed " << seed << ": " << path;
        const std::string name =
            found->self ? ""
                        : path.substr(found->separator + 1, found->nameEnd - found->separator - 1);
        EXPECT_EQ(name, expected->second) << "seed " << seed << ": " << path;
      }
    }
    for (const SearchHandle search : model.Handles()) {
      EXPECT_EQ(texts.TextOf(search), model.TextOf(search)) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace kelvarix
