// The sharing tests' fixture: a file of the test's own opened through the
// layer, and second processes that hold it, through the layer or as another
// program does. Shared by the tests of the modes themselves and those of the
// jobs against concurrent processes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/linux_services.h"
#include "tests/sharing_modes.h"
#include "tests/test_support_linux.h"

// Not in an unnamed namespace: the tests of every file that includes this
// must see one fixture class.
namespace kelvarix {

using testing::Hex;

// A second process that holds the file through the layer.
class Holder {
 public:
  Holder(const std::string& path, OpenMode mode, OpenAction action = OpenAction::kOpenIfExists)
      : process_({KELVARIX_HOLD_BINARY, path, Hex(mode), Hex(action)}) {}
  explicit Holder(std::vector<std::string> argv) : process_(std::move(argv)) {}
  bool Holds() { return process_.WaitForOutput("rc=0\n", 20); }
  void Kill() { process_.Kill(); }
  void Release() { process_.Finish(); }

 private:
  testing::InteractiveProcess process_;
};

// Another program (a shell) with the file open as `redirection` says, or
// running `command`.
class ForeignProgram {
 public:
  explicit ForeignProgram(const std::string& script)
      : process_({"/bin/sh", "-c", script + "; echo ready; read x"}) {}
  bool Ready() { return process_.WaitForOutput("ready\n", 20); }

 private:
  testing::InteractiveProcess process_;
};

class SharingTest : public ::testing::Test {
 protected:
  SharingTest() : file_(dir_ / "file") { testing::WriteFile(file_, "original contents"); }

  KorRc Open(OpenMode mode, FileHandle* handle, OpenAction action = OpenAction::kOpenIfExists) {
    ActionTaken actionTaken = ActionTaken::kNone;
    return services_.KorOpen(file_, handle, &actionTaken, 0, 0, action, mode, nullptr);
  }
  // Opens and closes again; the code of the open.
  KorRc TryOpen(OpenMode mode, OpenAction action = OpenAction::kOpenIfExists) {
    FileHandle handle{};
    const KorRc rc = Open(mode, &handle, action);
    if (rc == kNoError) services_.KorClose(handle);
    return rc;
  }

  testing::TempDir dir_;
  std::string file_;
  LinuxServices services_;
};

}  // namespace kelvarix
