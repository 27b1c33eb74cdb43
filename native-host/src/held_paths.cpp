#include "held_paths.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace lindenmoor {

namespace {

constexpr int kCleanedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// One place on the list. The handler reads only `used` and `path`, both set
// before `used` turns true and left alone until it turns false again.
struct HeldSlot {
  std::atomic<bool> used{false};
  char path[PATH_MAX];
};

// The list lives as long as the process, so that a handler can reach it.
HeldSlot heldSlots[kHeldPathSlots];
std::atomic<bool> handlersInstalled{false};

sigset_t cleanedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanedSignals) sigaddset(&set, sig);
  return set;
}

// Runs on one of the four signals: only async-signal-safe calls.
void removeHeldPaths(int sig) {
  int savedErrno = errno;
  for (HeldSlot& slot : heldSlots) {
    if (slot.used.exchange(false)) ::unlink(slot.path);
  }
  // The signal's default action ends the process as if no handler had been
  // there; the signal is blocked until the handler returns.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = savedErrno;
}

// A signal that the host's parent made ignored stays ignored.
void installHandlers() {
  if (handlersInstalled.exchange(true)) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = removeHeldPaths;
  action.sa_mask = cleanedSignals();
  for (int sig : kCleanedSignals) {
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace

HeldPathGuard::HeldPathGuard() {
  sigset_t blocked = cleanedSignals();
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

HeldPathGuard::~HeldPathGuard() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int holdPath(const std::string& path) {
  installHandlers();
  if (path.size() >= PATH_MAX) return -1;
  for (size_t i = 0; i < kHeldPathSlots; ++i) {
    HeldSlot& slot = heldSlots[i];
    if (slot.used.load()) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.used.store(true);
    return static_cast<int>(i);
  }
  return -1;
}

void forgetPath(int place) {
  if (place < 0 || place >= static_cast<int>(kHeldPathSlots)) return;
  heldSlots[place].used.store(false);
}

}  // namespace lindenmoor
