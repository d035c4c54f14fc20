// What must stay as it was: a file or directory the program was never asked
// to touch, down to its mode, times, DOS record and contents (a directory's
// times change with its entries).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "tests/test_support_linux.h"

namespace kelvarix::testing {

struct Untouched {
  std::string path;
  struct stat before {};
  std::string dosAttrib;
  std::string contents;

  explicit Untouched(std::string p) : path(std::move(p)) {
    lstat(path.c_str(), &before);
    dosAttrib = DosAttrib(path);
    if (S_ISREG(before.st_mode)) contents = ReadFile(path);
  }
  void Check() const {
    SCOPED_TRACE(path);
    struct stat now {};
    ASSERT_EQ(lstat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode, before.st_mode);
    EXPECT_EQ(now.st_uid, before.st_uid);
    EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(DosAttrib(path), dosAttrib);
    if (S_ISREG(now.st_mode)) {
      EXPECT_EQ(ReadFile(path), contents);
    }
  }
};

}  // namespace kelvarix::testing
