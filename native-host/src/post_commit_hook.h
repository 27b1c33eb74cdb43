// Runs the repository's post-commit hook after a commit: the executable at
// <gitpath>/.git/hooks/post-commit, started directly (no shell), with the
// hook request line "lindenmoor-ext <publish> <offline> <protocol>" on its
// standard input. Its standard output and error arrive combined on one pipe,
// drained while it runs, and are logged once it has ended (at most the first
// and the last few megabytes of them, see hook_output.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace lindenmoor {

// How much of the end of the hook's output its result carries: enough for a
// build's error message, small enough for a reply to the browser.
inline constexpr size_t kHookResultOutputBytes = 8 << 10;

// What became of the hook, for the editor (the log keeps more of its output).
struct HookResult {
  enum class State { Exited, Signaled, Missing, NotStarted };
  State state = State::NotStarted;
  int exitCode = 0;  // Exited
  int signal = 0;    // Signaled
  std::string why;   // NotStarted
  // The last kHookResultOutputBytes of the combined output, starting at a
  // UTF-8 character's first byte; outputBytes is the whole output's length.
  std::string output;
  size_t outputBytes = 0;
  bool truncated = false;  // output is only the end
};

// Returns once the hook has exited and its output has ended, or at once when
// it cannot be started. The hook may run as long as it needs; a process it
// started that still holds its output after it has ended is read from only
// until a second passes without output (logged as output cut off). Its
// outcome is logged and given back. meanwhile, work that the host would
// otherwise do before or after, is done once the hook has started (or when
// it could not be), while the hook runs.
HookResult triggerGitHook(const std::string& gitpath, bool publish, bool offline,
                    const std::string& protocol, const std::function<void()>& meanwhile = {});

}  // namespace lindenmoor
