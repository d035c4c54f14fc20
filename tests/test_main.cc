// The test program's entry: the process-wide settings that the platform's
// layer relies on, as the kelvarix command makes them, then every test.
#include <gtest/gtest.h>

#include <cstdio>

#if defined(_WIN32)
#include "platform/windows/process.h"
#else
#include "platform/linux/process.h"
#endif

int main(int argc, char** argv) {
  const std::string failure = kelvarix::PrepareProcess();
  if (!failure.empty()) {
    std::fprintf(stderr, "kelvarix_tests: %s\n", failure.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
