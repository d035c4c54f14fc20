// The tests of the FUSE medium: a fixture that skips where the medium
// cannot run. Shared by the tests of what it stores and those of what a power
// cut leaves.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/fuse_medium.h"

// Not in an unnamed namespace: the tests of every file that includes this
// must see one fixture class.
namespace kelvarix::testing {

// Skips where the medium cannot run; where it can, a medium that does not
// mount fails the test (each test asserts mounted()).
template <typename Base>
class NeedsTheMedium : public Base {
 protected:
  void SetUp() override {
    const std::string why = FuseMedium::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};
using FuseMediumTest = NeedsTheMedium<::testing::Test>;

}  // namespace kelvarix::testing
