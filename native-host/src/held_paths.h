// The files the host holds while it works (lock files, the new index beside
// the index lock, temporary files not yet renamed into place), kept in a
// small list that a signal handler may read. When the host is ended by
// SIGTERM, SIGINT, SIGHUP or SIGQUIT, the handler removes every file on the
// list and ends the host with the signal's own default action, as git does:
// a host stopped by the user or the system leaves no lock behind that would
// stop every later commit, nor a half-written file. (SIGKILL ends the host
// before anything can run; its files stay.)
#pragma once

#include <csignal>
#include <string>

#include "status.h"

namespace lindenmoor {

// At most this many files are on the list at once: the index lock, the new
// index, one reference lock, the content file's temporary and the objects of
// one page (its blob, a tree per directory level, the commit). More objects
// than there is room for are written all the same; only a signal may leave
// them behind, as it would any of them without the list.
inline constexpr size_t kHeldPathSlots = 32;

// The four signals blocked for the calling thread while it lives, so that
// taking or letting go of a held file and its place on the list happen
// together: a handler that ran between the two would leave a lock behind or
// remove one that another process has just taken. A thread started while
// one lives keeps them blocked for good, which every thread the host starts
// beside its own must: the system hands a signal to any thread that does not
// block it, and a handler on another thread would run right in the middle of
// what the guard holds together.
class HeldPathGuard {
 public:
  HeldPathGuard();
  ~HeldPathGuard();
  HeldPathGuard(const HeldPathGuard&) = delete;
  HeldPathGuard& operator=(const HeldPathGuard&) = delete;

 private:
  sigset_t previous_;
};

// Puts path on the list (installing the handlers the first time) and gives
// back its place, or -1 when the list is full or the path too long (it is
// then only removed the usual ways).
int holdPath(const std::string& path);

// Takes the path at place off the list; -1 does nothing.
void forgetPath(int place);

}  // namespace lindenmoor
