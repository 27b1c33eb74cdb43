// HEAD as a commit sees it: resolved to the branch it names, following a
// branch that names another to the last one (or the commit it holds when
// detached), and moved to a new commit by git's
// lock protocol, only while it still points where the commit started from.
// No reflog is written.
#pragma once

#include <string>

#include "git_library.h"
#include "git_lock_file.h"
#include "git_repository_open.h"
#include "status.h"

namespace lindenmoor {

struct HeadState {
  bool detached = false;
  std::string branch;  // the branch HEAD leads to, e.g. "refs/heads/main"
  bool hasParent = false;
  git_oid parent = {};  // the commit HEAD leads to, when there is one
};

Status resolveHead(git_repository* repo, HeadState* out);

// The file of the reference HEAD leads to: the branch's, or HEAD's own
// when detached.
std::string headReferenceFile(const OpenedRepository& repository, const HeadState& head);

// Prepares pointing the branch (or a detached HEAD) at commit, provided it
// still points at head.parent (or is still unborn): takes the reference's
// lock, checks under it that the reference has not moved, and leaves its new
// value in the lock file, not yet flushed (lock->writtenPath(), for a
// caller that flushes it among other files). lock->commit(), or the lock
// placed by a DurableBatch, then moves the reference.
Status prepareHeadMove(const OpenedRepository& repository, const HeadState& head,
                       const git_oid& commit, LockFile* lock);

}  // namespace lindenmoor
