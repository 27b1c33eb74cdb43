#include "post_commit_hook.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ascii.h"
#include "hook_input.h"
#include "hook_output.h"
#include "logging.h"
#include "paths.h"
#include "sys_files.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kGitDirectory = ".git";
constexpr std::string_view kHooksDirectory = "hooks";
constexpr std::string_view kHookName = "post-commit";
constexpr std::string_view kNullDevice = "/dev/null";
constexpr int kOutputPipeSize = 1 << 20;

constexpr std::string_view kRequestFormat = "lindenmoor-ext %s %s %s";
constexpr std::string_view kPublishWord = "publish";
constexpr std::string_view kOfflineWord = "offline";
constexpr std::string_view kNopeWord = "nope";

constexpr std::string_view kStdinPipeFailureFormat = "StdinPipe: %s";
constexpr std::string_view kWriterFailureFormat = "Hook input writer: %s";
constexpr std::string_view kHookFailureFormat = "ERROR Combined output: \n%s";
constexpr std::string_view kHookOutputFormat = "Git Hook Combined Output: \n%s%s%s%s";
constexpr std::string_view kCutOffLine =
    "The hook's output was cut off: the hook has ended, but a process it started still holds "
    "its output. Redirect that process's output (to a file or /dev/null) in the hook to have "
    "all of it logged.";

// Once the hook has ended, what a process it started writes into the output
// pipe is read until this long passes without any, and no longer than
// kTrailingOutputTime in all.
constexpr std::chrono::milliseconds kTrailingOutputPause{1000};
constexpr std::chrono::milliseconds kTrailingOutputTime{10000};
constexpr std::chrono::milliseconds kEndCheckInterval{100};

struct Pipe {
  FileDescriptor readEnd;
  FileDescriptor writeEnd;
};

Status makePipe(Pipe* out) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return systemFailure("pipe", "", errno);
  out->readEnd = FileDescriptor(ends[0]);
  out->writeEnd = FileDescriptor(ends[1]);
  return Status::OK();
}

// The host's environment with a variable that occurs more than once kept
// once, with its last value, at the place of its first occurrence.
std::vector<std::string> collapsedEnvironment() {
  std::vector<std::string> entries;
  std::unordered_map<std::string_view, size_t> placeOf;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    std::string_view name = text.substr(0, text.find('='));
    auto [place, isNew] = placeOf.emplace(name, entries.size());
    if (isNew) {
      entries.emplace_back(text);
    } else {
      entries[place->second] = std::string(text);
    }
  }
  return entries;
}

// posix_spawn's two settings objects, destroyed on every path.
struct SpawnSettings {
  SpawnSettings() {
    actionsReady = posix_spawn_file_actions_init(&actions) == 0;
    attributesReady = posix_spawnattr_init(&attributes) == 0;
  }
  ~SpawnSettings() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attributesReady) posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actionsReady = false;
  bool attributesReady = false;
};

// Standard input from inputFd (the null device when there is none), standard
// output and error both to outputFd, nothing else of the host's; every
// signal at its default and none blocked.
int prepareChild(int inputFd, int outputFd, SpawnSettings* settings) {
  if (!settings->actionsReady || !settings->attributesReady) return ENOMEM;
  posix_spawn_file_actions_t* actions = &settings->actions;
  int err = inputFd >= 0 ? posix_spawn_file_actions_adddup2(actions, inputFd, 0)
                         : posix_spawn_file_actions_addopen(actions, 0, kNullDevice.data(),
                                                            O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_adddup2(actions, outputFd, 1);
  if (err == 0) err = posix_spawn_file_actions_adddup2(actions, outputFd, 2);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(actions, 3);
  // sigfillset leaves out the two signals the C library keeps for itself,
  // and posix_spawn then sets those to ignored in the child; every bit set
  // gives the hook all of them at their default.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  posix_spawnattr_t* attributes = &settings->attributes;
  if (err == 0) err = posix_spawnattr_setsigdefault(attributes, &all);
  if (err == 0) err = posix_spawnattr_setsigmask(attributes, &none);
  if (err == 0) err = posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  return err;
}

// Starts the hook directly by its path: argument zero only, no shell, no
// search path. Exec failures come back as posix_spawn's result.
Status spawnHook(const std::string& path, int inputFd, int outputFd, pid_t* pid) {
  Status checked = checkPath("fork/exec", path);
  if (!checked.ok()) return checked;
  SpawnSettings settings;
  int err = prepareChild(inputFd, outputFd, &settings);
  if (err == 0) {
    std::vector<std::string> environment = collapsedEnvironment();
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string argumentZero = path;
    char* argv[] = {argumentZero.data(), nullptr};
    err = posix_spawn(pid, path.c_str(), &settings.actions, &settings.attributes, argv,
                      envp.data());
  }
  if (err != 0) return systemFailure("fork/exec", path, err);
  return Status::OK();
}

// Reads what is there; false at end of file. EINTR is no failure.
Status readSome(int fd, HookOutput* output, bool* more) {
  size_t got = 0;
  Status readOnce = output->readFrom(fd, &got);
  if (!readOnce.ok() && readOnce.systemError() != EINTR) return readOnce;
  *more = !readOnce.ok() || got != 0;
  return Status::OK();
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

Status waitForHook(pid_t pid, int* status) {
  for (;;) {
    if (::waitpid(pid, status, 0) == pid) return Status::OK();
    if (errno != EINTR) return systemFailure("wait", "", errno);
  }
}

// Whether the hook has ended (waiting for it when its end has shown
// already); reaps it then.
Status reapIfEnded(pid_t pid, bool endShown, int* status, bool* ended) {
  if (endShown) {
    Status waited = waitForHook(pid, status);
    *ended = waited.ok();
    return waited;
  }
  pid_t got = ::waitpid(pid, status, WNOHANG);
  if (got == pid) *ended = true;
  if (got < 0 && errno != EINTR) return systemFailure("wait", "", errno);
  return Status::OK();
}

// Drains the output pipe while the hook runs, for as long as it runs. Once
// it has ended, what a process it started still writes into the pipe is
// read only until a second passes without any (or kTrailingOutputTime in
// all): such a process may hold the pipe for as long as it lives, and the
// host must go on to the reply and the next message. *cutOff tells that
// the pipe was still held then.
Status drainWhileRunning(int fd, pid_t pid, HookOutput* output, int* status, bool* ended,
                         bool* cutOff) {
  // A larger pipe hands a hook that prints much over in fewer, larger
  // pieces (the system may refuse; the default serves then).
  ::fcntl(fd, F_SETPIPE_SZ, kOutputPipeSize);
  // The hook's end shows on a process descriptor; without one (an old
  // system) it is looked for every kEndCheckInterval.
  FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto lastCheck = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point idleDeadline, finalDeadline;
  for (;;) {
    struct pollfd watched[2] = {{fd, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    int timeout = -1;
    if (*ended) {
      timeout = std::min(millisecondsUntil(idleDeadline), millisecondsUntil(finalDeadline));
    } else if (!pidfd.valid()) {
      timeout = static_cast<int>(kEndCheckInterval.count());
    }
    int ready = ::poll(watched, *ended || !pidfd.valid() ? 1 : 2, timeout);
    if (ready < 0 && errno != EINTR) return systemFailure("poll", "", errno);
    if (ready > 0 && watched[0].revents != 0) {
      bool more = false;
      Status read = readSome(fd, output, &more);
      if (!read.ok()) return read;
      if (!more) return Status::OK();
      if (*ended) idleDeadline = std::chrono::steady_clock::now() + kTrailingOutputPause;
    }
    auto now = std::chrono::steady_clock::now();
    if (*ended) {
      if (ready == 0 || now >= finalDeadline) {
        *cutOff = true;
        return Status::OK();
      }
      continue;
    }
    bool endShown = pidfd.valid() && ready > 0 && watched[1].revents != 0;
    if (endShown || (!pidfd.valid() && now - lastCheck >= kEndCheckInterval)) {
      lastCheck = now;
      Status reaped = reapIfEnded(pid, endShown, status, ended);
      if (!reaped.ok()) return reaped;
      if (*ended) {
        idleDeadline = now + kTrailingOutputPause;
        finalDeadline = now + kTrailingOutputTime;
      }
    }
  }
}

// OK for exit status 0, else "exit status N" or "signal: name"; result
// takes the state, with the exit code or the signal.
Status hookOutcome(int status, HookResult* result) {
  if (WIFEXITED(status)) {
    result->state = HookResult::State::Exited;
    result->exitCode = WEXITSTATUS(status);
    if (WEXITSTATUS(status) == 0) return Status::OK();
    return Status::Failure("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    result->state = HookResult::State::Signaled;
    result->signal = WTERMSIG(status);
    std::string text = "signal: " + asciiLowerCase(strsignal(WTERMSIG(status)));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Status::Failure(std::move(text));
  }
  return Status::Failure("wait status " + std::to_string(status));
}

std::string hookRequestLine(bool publish, bool offline, const std::string& protocol) {
  return formatMessage(kRequestFormat, {publish ? kPublishWord : kNopeWord,
                                        offline ? kOfflineWord : kNopeWord, protocol});
}

// Starts the writer on a new input pipe; no pipe (logged) leaves *end null.
void startHookInput(const std::string& line, FileDescriptor* readEnd, SharedInputEnd* end) {
  Pipe input;
  Status piped = makePipe(&input);
  if (!piped.ok()) {
    Error.printf(kStdinPipeFailureFormat, piped);
    return;
  }
  *readEnd = std::move(input.readEnd);
  // A line that fits a new pipe's buffer whole goes in at once, before the
  // hook starts: such a write neither blocks nor splits, and the host's read
  // end keeps it from failing for want of a reader.
  if (line.size() <= PIPE_BUF &&
      ::write(input.writeEnd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    return;
  }
  *end = shareInputEnd(std::move(input.writeEnd));
  // Without a writer the host closes the end at once, so the hook sees end
  // of input rather than waiting for a line that never comes.
  Status started = startHookInputWriter(*end, line);
  if (!started.ok()) {
    Error.printf(kWriterFailureFormat, started);
    closeUnlessTaken(*end);
  }
}

// The hook's end as the result tells it: from the wait status once it ran,
// else why it did not start (no hook at all is a state of its own).
Status runHook(const std::string& path, const std::string& line, HookOutput* output,
               bool* cutOff, const std::function<void()>& meanwhile, HookResult* result) {
  Pipe combined;
  Status piped = makePipe(&combined);
  if (!piped.ok()) {
    result->why = piped.description();
    return piped;
  }
  FileDescriptor inputReadEnd;
  SharedInputEnd inputEnd;
  startHookInput(line, &inputReadEnd, &inputEnd);

  pid_t pid = -1;
  Status started = spawnHook(path, inputReadEnd.valid() ? inputReadEnd.get() : -1,
                             combined.writeEnd.get(), &pid);
  // Only the hook (and what it starts) may hold these now: the output pipe
  // ends when they are all gone, and a write without reader fails.
  inputReadEnd.close();
  combined.writeEnd.close();
  if (!started.ok()) {
    closeUnlessTaken(inputEnd);
    result->state = started.isNotFound() ? HookResult::State::Missing : HookResult::State::NotStarted;
    result->why = started.description();
    return started;
  }
  if (meanwhile) meanwhile();
  int status = 0;
  bool ended = false;
  Status drained = drainWhileRunning(combined.readEnd.get(), pid, output, &status, &ended, cutOff);
  combined.readEnd.close();
  // The output ended before the hook did (it closed its output, or reading
  // failed): the hook still runs as long as it needs.
  Status waited = ended ? Status::OK() : waitForHook(pid, &status);
  closeUnlessTaken(inputEnd);
  if (!waited.ok()) {
    result->why = "the hook started, but waiting for its end failed: " + waited.description();
    return waited;
  }
  Status outcome = hookOutcome(status, result);
  if (!drained.ok()) return drained;
  return outcome;
}

// The end of the output, from a character's first byte on.
void keepOutputTail(const HookOutput& output, HookResult* result) {
  result->outputBytes = output.total();
  result->output = output.lastBytes(kHookResultOutputBytes);
  result->truncated = result->output.size() < output.total();
  if (!result->truncated) return;
  size_t start = 0;
  while (start < 3 && start < result->output.size() &&
         (static_cast<unsigned char>(result->output[start]) & 0xC0) == 0x80) {
    ++start;
  }
  result->output.erase(0, start);
}

}  // namespace

HookResult triggerGitHook(const std::string& gitpath, bool publish, bool offline,
                          const std::string& protocol, const std::function<void()>& meanwhile) {
  std::string path = joinPath({gitpath, kGitDirectory, kHooksDirectory, kHookName});
  HookOutput output;
  bool cutOff = false;
  bool done = false;
  auto once = [&] {
    if (!done && meanwhile) meanwhile();
    done = true;
  };
  HookResult hook;
  Status result =
      runHook(path, hookRequestLine(publish, offline, protocol), &output, &cutOff, once, &hook);
  once();  // the hook did not start
  if (!result.ok()) Error.printf(kHookFailureFormat, result);
  if (cutOff) Error.print(kCutOffLine);
  std::string note = output.note();
  Trace.printf(kHookOutputFormat, output.head(), note, output.tailFirst(), output.tailSecond());
  keepOutputTail(output, &hook);
  return hook;
}

}  // namespace lindenmoor
