// libgit2 for the host: set up on first use (never at start-up, so that a
// host that gets no page starts as fast as it can), handles that free
// themselves, and libgit2's failures as Status values.
#pragma once

#include <git2.h>

#include <memory>

#include "status.h"

namespace lindenmoor {

// Initialises libgit2 once and sets the options the host relies on: no
// ownership check of the repository, and fsync of everything written to
// the git directory.
void prepareLibgit2();

// The failure text of the last libgit2 call that returned code.
Status libgit2Failure(int code);

template <typename T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* object) const { Free(object); }
};

using GitRepositoryPtr = std::unique_ptr<git_repository, GitFree<git_repository, git_repository_free>>;
using GitReferencePtr = std::unique_ptr<git_reference, GitFree<git_reference, git_reference_free>>;
using GitCommitPtr = std::unique_ptr<git_commit, GitFree<git_commit, git_commit_free>>;
using GitTreePtr = std::unique_ptr<git_tree, GitFree<git_tree, git_tree_free>>;
using GitTreeEntryPtr = std::unique_ptr<git_tree_entry, GitFree<git_tree_entry, git_tree_entry_free>>;
using GitSignaturePtr = std::unique_ptr<git_signature, GitFree<git_signature, git_signature_free>>;
using GitOdbPtr = std::unique_ptr<git_odb, GitFree<git_odb, git_odb_free>>;
using GitOdbObjectPtr = std::unique_ptr<git_odb_object, GitFree<git_odb_object, git_odb_object_free>>;
using GitIndexPtr = std::unique_ptr<git_index, GitFree<git_index, git_index_free>>;

}  // namespace lindenmoor
