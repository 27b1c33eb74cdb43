#include "git_library.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#ifdef LINDENMOOR_LIBGIT2_STATIC
// libgit2's own set-up steps, which its static library leaves reachable.
// They are not part of its published interface: these declarations are
// those of libgit2 1.5, and another version must be read against them
// (CMakeLists.txt refuses it too) before this builds.
#if LIBGIT2_VER_MAJOR != 1 || LIBGIT2_VER_MINOR != 5
#error "the set-up steps below are libgit2 1.5's; check them against this libgit2's runtime.c"
#endif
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

namespace {

// The system errors a user can act on. libgit2 keeps no errno: a failure of
// its class GIT_ERROR_OS ends in the system's text for it.
constexpr int kSystemErrors[] = {ENOENT, EEXIST, ENOSPC, EDQUOT, EACCES, EPERM, EROFS, EIO};

int systemErrorIn(std::string_view message) {
  for (int err : kSystemErrors) {
    const std::string reason = std::strerror(err);
    if (message.size() >= reason.size() &&
        message.substr(message.size() - reason.size()) == reason) {
      return err;
    }
  }
  return 0;
}

}  // namespace

Status libgit2Failure(int code) {
  const git_error* error = git_error_last();
  std::string text = error != nullptr && error->message != nullptr && *error->message != '\0'
                         ? std::string(error->message)
                         : "libgit2 error " + std::to_string(code);
  // The kind follows libgit2's code first (a lock file in the way reads as
  // the file that exists), then, for the system's failures, its errno.
  switch (code) {
    case GIT_ENOTFOUND: return Status::SystemFailure(ENOENT, std::move(text));
    case GIT_EEXISTS:
    case GIT_ELOCKED: return Status::SystemFailure(EEXIST, std::move(text));
    default: break;
  }
  int err = error != nullptr && error->klass == GIT_ERROR_OS ? systemErrorIn(text) : 0;
  if (err != 0) return Status::SystemFailure(err, std::move(text));
  return Status::Failure(std::move(text));
}

}  // namespace lindenmoor
