// The tree removal's tests: the walk over real directories, with the fault
// layer in between. Shared by the tests that hold on every platform and those
// for Linux alone.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "erase/remove_tree.h"
#include "platform/console.h"
#include "platform/fault_services.h"
#include "tests/test_support.h"

// Not in an unnamed namespace: the tests of every file that includes this
// must see one fixture class.
namespace kelvarix {

// The layer's start directory is the test directory; on Linux its drive root
// is the test's "drive" directory (on Windows drive paths are the system's).
class RemoveTreeTest : public ::testing::Test {
 protected:
  RemoveTreeTest()
      : drive_((std::filesystem::create_directory(dir_.path() / "drive"), dir_ / "drive")),
        host_(testing::MakeHost(dir_.path().string(), drive_)),
        services_(*host_),
        ctx_(services_, console_) {}

  std::int32_t Remove(const std::string& path) { return RemoveTree(ctx_, path); }
  std::string Tree(const std::string& name = "tree") const { return dir_ / name; }
  void MakeFiles(const std::string& directory, std::initializer_list<const char*> names) {
    std::filesystem::create_directories(directory);
    for (const char* name : names) testing::WriteFile(directory + "/" + name, name);
  }

  testing::TempDir dir_;
  std::string drive_;
  std::unique_ptr<testing::HostServices> host_;
  FaultServices services_;
  StringConsole console_;
  Context ctx_;
};

}  // namespace kelvarix
