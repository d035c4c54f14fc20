#include "core/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvarix {
namespace {

// Every text the program names has its row in the one table.
TEST(MessagesTest, EveryTextHasItsRow) {
  for (int t = static_cast<int>(Text::kUsage); t <= static_cast<int>(Text::kRemoveDirectory); ++t) {
    EXPECT_NE(std::string(TextOf(static_cast<Text>(t))), "") << "text " << t;
  }
}

TEST(MessagesTest, ComposingPutsTheValueInVerbatimOnce) {
  EXPECT_EQ(ComposeLine("Erase -------> %s\n", "a%s%d\\b"), "Erase -------> a%s%d\\b\n");
  EXPECT_EQ(ComposeLine("count = %d\n", "7"), "count = 7\n");
  EXPECT_EQ(ComposeLine("no slot\n", "x"), "no slot\n");
}

}  // namespace
}  // namespace kelvarix
