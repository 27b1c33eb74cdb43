#include "git_library.h"

#include <cstddef>
#include <iterator>
#include <string>

#ifdef LINDENMOOR_LIBGIT2_STATIC
// libgit2's own set-up steps, which its static library leaves reachable.
extern "C" {
typedef int (*git_runtime_init_fn)(void);
int git_runtime_init(git_runtime_init_fn init_fns[], size_t count);
int git_allocator_global_init(void);
int git_threadstate_global_init(void);
int git_rand_global_init(void);
int git_hash_global_init(void);
int git_sysdir_global_init(void);
int git_filter_global_init(void);
int git_merge_driver_global_init(void);
int git_stream_registry_global_init(void);
int git_mwindow_global_init(void);
int git_pool_global_init(void);
}
#endif

namespace lindenmoor {

namespace {

// Every step of git_libgit2_init() but those of the network transports: the
// TLS one loads and parses the system's whole certificate bundle (about 4 ms,
// most of what a small site's page costs) and the SSH one sets up libssh2,
// and the host never talks to a remote. A shared libgit2 hides its steps, so
// it gets the whole set-up.
void initLibgit2() {
#ifdef LINDENMOOR_LIBGIT2_STATIC
  static git_runtime_init_fn steps[] = {
      git_allocator_global_init, git_threadstate_global_init, git_rand_global_init,
      git_hash_global_init,      git_sysdir_global_init,      git_filter_global_init,
      git_merge_driver_global_init, git_stream_registry_global_init, git_mwindow_global_init,
      git_pool_global_init,
  };
  git_runtime_init(steps, sizeof steps / sizeof steps[0]);
#else
  git_libgit2_init();
#endif
}

}  // namespace

void prepareLibgit2() {
  static const bool prepared = [] {
    initLibgit2();
    // The repository is the user's own; git's "safe.directory" check has no
    // place in a host the user started for that repository.
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    // A commit must survive a power cut that follows it.
    git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
    // Extensions that change nothing the host does (the open checks the
    // others first, with a clearer word than libgit2's, and objectFormat's
    // value: SHA-1 alone, which libgit2 1.5 writes without knowing the name).
    const char* extensions[] = {"worktreeconfig", "preciousobjects", "partialclone",
                                "objectformat"};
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
