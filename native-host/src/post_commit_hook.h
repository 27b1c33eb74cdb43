// Runs the repository's post-commit hook after a commit: the executable at
// <gitpath>/.git/hooks/post-commit, started directly (no shell), with the
// hook request line "lindenmoor-ext <publish> <offline> <protocol>" on its
// standard input. Its standard output and error arrive combined on one pipe,
// drained while it runs, and are logged once it has ended.
#pragma once

#include <string>

namespace lindenmoor {

// Returns once the hook has exited and every process holding its output has
// closed it, or at once when it cannot be started. Its outcome only reaches
// the log.
void triggerGitHook(const std::string& gitpath, bool publish, bool offline,
                    const std::string& protocol);

}  // namespace lindenmoor
