// A merge, cherry-pick or revert that git has begun and not finished in a
// working tree. Committing there would record a one-parent commit of a
// half-done operation and lose the operation's own record, so the host
// commits nothing while one is in progress.
#pragma once

#include <string>

#include "status.h"

namespace lindenmoor {

// OK when none is in progress in the working tree whose repository
// directory is gitdir (ending in "/"); otherwise a failure that names the
// operation and how to finish or abort it.
Status checkNoOperationInProgress(const std::string& gitdir);

}  // namespace lindenmoor
