// The test program's entry: the process-wide settings that the platform's
// layer relies on, as the kelvarix command makes them, then every test.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include "platform/windows/process.h"
#else
#include <sys/stat.h>

#include "platform/linux/process.h"
#endif

namespace {

// The tests share one process when the program runs as a whole: a test that
// leaves the current directory or the umask changed fails, and the next one
// gets them back.
class ProcessStateCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    std::error_code ignored;
    directory_ = std::filesystem::current_path(ignored);
    umask_ = Umask();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code error;
    const std::filesystem::path now = std::filesystem::current_path(error);
    EXPECT_FALSE(error) << "the test left the process in a directory that is gone";
    EXPECT_EQ(now, directory_) << "the test left the current directory changed";
    EXPECT_EQ(Umask(), umask_) << "the test left the umask changed";
    std::filesystem::current_path(directory_, error);
    SetUmask(umask_);
  }

 private:
#if defined(_WIN32)
  static unsigned Umask() {
    return 0;
  }
  static void SetUmask(unsigned) {}
#else
  static unsigned Umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
  }
  static void SetUmask(unsigned mask) {
    umask(static_cast<mode_t>(mask));
  }
#endif
  std::filesystem::path directory_;
  unsigned umask_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string failure = kelvarix::PrepareProcess();
  if (!failure.empty()) {
    std::fprintf(stderr, "kelvarix_tests: %s\n", failure.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateCheck);
  return RUN_ALL_TESTS();
}
