// An operation that git has begun and not finished in a working tree: a
// merge, a cherry-pick or revert (one commit or a series), a rebase, a patch
// series applied by git am, a bisect. Committing there would record a page
// in the middle of it: a one-parent commit of a half-done merge, a rebase
// or am that then goes on without the commit it stopped at, a commit on
// the detached HEAD of a rebase or bisect that no branch or reflog keeps.
// The host commits nothing while one is in progress.
#pragma once

#include <string>

#include "status.h"

namespace lindenmoor {

// OK when none is in progress in the working tree whose repository
// directory is gitdir (ending in "/"); otherwise a failure that names the
// operation and how to finish or abort it.
Status checkNoOperationInProgress(const std::string& gitdir);

}  // namespace lindenmoor
