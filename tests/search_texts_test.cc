#include "platform/linux/search_texts.h"

#include <gtest/gtest.h>

namespace kelvarix {
namespace {

// Adds `text` as a search's directory text the way the layer does: sharing
// the text of the open search it lies in.
void AddAsTheLayerDoes(SearchTexts& texts, SearchHandle search, const std::string& text) {
  texts.Add(search, text, texts.Find(text));
}

TEST(SearchTextsTest, APathInsideAnOpenSearchNamesThatSearchAndItsSeparator) {
  SearchTexts texts;
  AddAsTheLayerDoes(texts, 1, "C:\\DESK");
  AddAsTheLayerDoes(texts, 2, "C:\\DESK\\sub");
  AddAsTheLayerDoes(texts, 3, "C:\\DESK\\sub\\a\\b");  // a directory named "a\b"
  struct Row {
    std::string path;
    std::optional<SearchHandle> search;
    std::size_t separator;
  };
  const Row rows[] = {
      {"C:\\DESK\\f", 1, 7},
      {"C:\\DESK\\sub\\f", 2, 11},         // the longest text wins
      {"C:\\DESK\\sub\\..\\keep", 2, 11},  // the rest is one name
      {"C:\\DESK\\sub\\a\\b\\f", 3, 15},
      {"C:\\DESK/sub\\f", 1, 7},               // a "/" ends the rest's names
      {"C:\\DESK\\sub/x/y", std::nullopt, 0},  // the rest would hold a "/"
      {"C:\\DESK\\", std::nullopt, 0},         // nothing after the separator
      {"C:\\DESK", std::nullopt, 0},
      {"C:\\DESKTOP\\f", std::nullopt, 0},
      {"D:\\DESK\\f", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Row& row : rows) {
    const auto found = texts.Find(row.path);
    ASSERT_EQ(found.has_value(), row.search.has_value()) << row.path;
    if (!found) continue;
    EXPECT_EQ(found->search, *row.search) << row.path;
    EXPECT_EQ(found->separator, row.separator) << row.path;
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

}  // namespace
}  // namespace kelvarix
