// A file in a working tree, as the host has found it: where the tree is, the
// file's path inside it, and its directory held open, so that whoever reads
// or writes the file reaches it without walking the path (and any link a
// writer may have put on the way) again. page_path.h decides which files a
// page may name; the repository code stages the file found there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "status.h"
#include "sys_files.h"

namespace lindenmoor {

struct PagePlace {
  std::string workdir;     // the working tree, absolute and cleaned
  std::string stagedPath;  // the file relative to the working tree, "content/a.md"
  std::string filePath;    // the file's absolute path, for log lines
  std::string name;        // the file's name inside directory
  // The file's directory, opened from the working tree down without
  // following a link. Invalid when a directory on the way is missing or
  // cannot be opened; unreachable then says why.
  FileDescriptor directory;
  Status unreachable;
  // The directories on the way (relative to the working tree, outermost
  // first) that hold a repository of their own: a ".git" directory with a
  // HEAD, or a ".git" file naming one. Whether the page belongs to the outer
  // repository there is the repository code's to decide.
  std::vector<std::string> innerRepositories;
};

// Whether a path element names a repository directory: ".git" in any case,
// as git compares it on case-insensitive file systems.
bool isDotGit(std::string_view element);

}  // namespace lindenmoor
