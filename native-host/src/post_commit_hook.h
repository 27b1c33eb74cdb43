// Runs the repository's post-commit hook after a commit: the executable at
// <gitpath>/.git/hooks/post-commit, started directly (no shell), with the
// hook request line "lindenmoor-ext <publish> <offline> <protocol>" on its
// standard input. Its standard output and error arrive combined on one pipe,
// drained while it runs, and are logged once it has ended (at most the first
// and the last few megabytes of them, see hook_output.h).
#pragma once

#include <functional>
#include <string>

namespace lindenmoor {

// Returns once the hook has exited and its output has ended, or at once when
// it cannot be started. The hook may run as long as it needs; a process it
// started that still holds its output after it has ended is read from only
// until a second passes without output (logged as output cut off). Its
// outcome only reaches the log. meanwhile, work that the host would
// otherwise do before or after, is done once the hook has started (or when
// it could not be), while the hook runs.
void triggerGitHook(const std::string& gitpath, bool publish, bool offline,
                    const std::string& protocol, const std::function<void()>& meanwhile = {});

}  // namespace lindenmoor
