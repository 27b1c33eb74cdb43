// A fresh directory under /tmp for one test, removed with everything in it
// when the test is done.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "sys_files.h"

namespace lindenmoor {

class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& name) {
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a directory like " << pattern;
      return;
    }
    path_ = pattern;
  }
  ~ScratchDirectory() {
    if (!path_.empty()) removeAll(path_).ignore();  // a leftover fails no test
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace lindenmoor
