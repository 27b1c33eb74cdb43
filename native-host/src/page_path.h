// Where a page's content file lies. A page's paths come from the page the
// user is looking at and from a site that may be someone else's, so the
// content file is only ever one regular file of the working tree: beneath
// the working tree and not the tree itself, with nothing named ".git" on the
// way, reached only through real directories (no symbolic link is followed
// below the working tree), and no link, pipe, device or directory at its
// name. Nothing here creates or changes anything.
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

// Finds the place of the content file filepath inside the working tree
// gitpath, both made absolute against the current directory when relative.
// Fails, with the reason as its text, for a page that must not be written at
// all. A missing directory on the way is no refusal: the page then cannot be
// written, and the content-file step says so (no directory is created).
Status findPagePlace(std::string_view gitpath, std::string_view filepath, PagePlace* out);

// Whether a path element names a repository directory: ".git" in any case,
// as git compares it on case-insensitive file systems.
bool isDotGit(std::string_view element);

}  // namespace lindenmoor
