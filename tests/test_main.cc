// The test program's entry: the process-wide settings that the Linux layer
// relies on, as the kelvarix command makes them, then every test.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/linux/process.h"

int main(int argc, char** argv) {
  const std::string failure = kelvarix::PrepareProcess();
  if (!failure.empty()) {
    std::fprintf(stderr, "kelvarix_tests: %s\n", failure.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
