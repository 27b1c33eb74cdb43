// Opening the repository of a working tree the way the host sees it: only
// the given directory is examined, its ".git" entry decides where the
// repository directory is, and no ".git" at all means a bare repository.
#pragma once

#include <string>
#include <string_view>

#include "git_library.h"
#include "git_repository_settings.h"
#include "status.h"

namespace lindenmoor {

inline constexpr std::string_view kRepositoryMissing = "repository does not exist";
inline constexpr std::string_view kNoGitdirPrefix = ".git file has no gitdir:  prefix";
inline constexpr std::string_view kBareRepository = "worktree not available in a bare repository";

struct OpenedRepository {
  GitRepositoryPtr repo;
  bool bare = false;
  std::string workdir;  // the working tree, absolute and cleaned; empty when bare
  std::string gitdir;   // the repository directory, ending in "/"
  std::string commondir;  // where objects and branches live, ending in "/"
  RepositorySettings settings;
};

// Opens the repository whose working tree is gitpath (relative to the
// current directory; empty names that directory). A repository whose
// format the host cannot write (checkRepositoryFormat) is refused.
Status openRepository(std::string_view gitpath, OpenedRepository* out);


}  // namespace lindenmoor
