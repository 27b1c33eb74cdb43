#include "git/git_library.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "scratch_directory.h"
#include "shell_command.h"

namespace lindenmoor {
namespace {

// libgit2's failures keep a kind the host can act on: a missing object or
// repository reads as not found, a lock file in the way as a file that
// exists (whose fix the user is told), anything else as libgit2's own.
TEST(Libgit2FailureTest, KindFollowsLibgit2sCodeAndClass) {
  prepareLibgit2();
  ScratchDirectory scratch("lindenmoor-libgit2-failure");
  const std::string repo = scratch.path() + "/site";
  runShell("git init -q " + repo);
  GitRepositoryPtr repository;
  {
    git_repository* opened = nullptr;
    ASSERT_EQ(git_repository_open(&opened, repo.c_str()), 0);
    repository.reset(opened);
  }
  struct Case {
    const char* what;
    std::function<int()> call;
    Status::Kind kind;
    int err;
  };
  const Case cases[] = {
      {"no repository there",
       [&] {
         git_repository* none = nullptr;
         return git_repository_open_ext(&none, (scratch.path() + "/none").c_str(),
                                        GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
       },
       Status::Kind::NotFound, ENOENT},
      {"the index locked by another",
       [&] {
         std::ofstream(repo + "/.git/index.lock") << "";
         git_index* index = nullptr;
         int rc = git_repository_index(&index, repository.get());
         if (rc == 0) rc = git_index_write(index);
         git_index_free(index);
         return rc;
       },
       Status::Kind::Exists, EEXIST},
      {"a malformed id",
       [&] {
         git_oid id;
         return git_oid_fromstr(&id, "not an id");
       },
       Status::Kind::Other, 0},
  };
  for (const Case& c : cases) {
    int rc = c.call();
    ASSERT_NE(rc, 0) << c.what;
    Status failure = libgit2Failure(rc);
    EXPECT_EQ(failure.kind(), c.kind) << c.what << ": " << failure.description();
    EXPECT_EQ(failure.systemError(), c.err) << c.what;
    EXPECT_FALSE(failure.description().empty()) << c.what;
  }
}

}  // namespace
}  // namespace lindenmoor
