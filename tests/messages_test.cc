#include "core/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"

namespace kelvarix {
namespace {

// Every text the program names has its row in the one table.
TEST(MessagesTest, EveryTextHasItsRow) {
  for (int t = static_cast<int>(Text::kUsage); t <= static_cast<int>(Text::kInterruptedErase);
       ++t) {
    EXPECT_NE(std::string(TextOf(static_cast<Text>(t))), "") << "text " << t;
  }
}

TEST(MessagesTest, ComposingPutsTheValueInVerbatimOnce) {
  EXPECT_EQ(ComposeLine("Erase -------> %s\n", "a%s%d\\b"), "Erase -------> a%s%d\\b\n");
  EXPECT_EQ(ComposeLine("count = %d\n", "7"), "count = 7\n");
  EXPECT_EQ(ComposeLine("no slot\n", "x"), "no slot\n");
}

// A line for a console shows its value as the console shows a name:
// escaped where it is a terminal; into a file or a pipe its own bytes.
TEST(MessagesTest, ALineForAConsoleShowsItsValueEscapedOnlyWhereItIsATerminal) {
  const std::string name = "a%s\x1B]0;PWNED\a\n\x9B";
  StringConsole console;
  EXPECT_EQ(ComposeLineFor(console, "Erase -------> %s\n", name), "Erase -------> " + name + "\n");
  console.SetTerminal(true);
  EXPECT_EQ(ComposeLineFor(console, "Erase -------> %s\n", name),
            "Erase -------> a%s\\033]0;PWNED\\a\\n\\x9b\n");
}

}  // namespace
}  // namespace kelvarix
