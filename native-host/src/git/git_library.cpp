#include "git_library.h"

#include <iterator>
#include <string>

namespace lindenmoor {

void prepareLibgit2() {
  static const bool prepared = [] {
    git_libgit2_init();
    // The repository is the user's own; git's "safe.directory" check has no
    // place in a host the user started for that repository.
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    // A commit must survive a power cut that follows it.
    git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
    // Extensions that change nothing the host does (the open checks the
    // others first, with a clearer word than libgit2's).
    const char* extensions[] = {"worktreeconfig", "preciousobjects", "partialclone"};
    git_libgit2_opts(GIT_OPT_SET_EXTENSIONS, extensions, std::size(extensions));
    return true;
  }();
  (void)prepared;
}

Status libgit2Failure(int code) {
  const git_error* error = git_error_last();
  if (error != nullptr && error->message != nullptr && *error->message != '\0') {
    return Status::Failure(error->message);
  }
  return Status::Failure("libgit2 error " + std::to_string(code));
}

}  // namespace lindenmoor
