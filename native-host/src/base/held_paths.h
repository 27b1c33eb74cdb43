// The files the host holds while it works (lock files, the new index beside
// the index lock, temporary files not yet renamed into place), kept in a
// list that a signal handler may read. When the host is ended by SIGTERM,
// SIGINT, SIGHUP, SIGQUIT or SIGPIPE, or crashes with SIGSEGV, SIGBUS or
// SIGABRT, the handler removes every file on the list and ends the host as
// the signal would have, as git does: a host stopped by the user or the
// system leaves no lock behind that would stop every later commit, nor a
// half-written file. (SIGKILL ends the host before anything can run; its
// files stay.)
//
// Also here, as the same handler serves it: files mapped for reading whose
// truncation by another program (reading a page of the mapping past the new
// end raises SIGBUS) becomes a failure of their reading rather than the
// host's end.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

#include "status.h"

namespace lindenmoor {

// The signals that end the host, blocked for the calling thread while it
// lives (SIGPIPE among them, so that no write of another thread takes the
// host down), so that taking or letting go of a held file and its place on
// the list happen together: a handler that ran between the two would leave
// a lock behind or remove one that another process has just taken. A
// thread started while one lives keeps them blocked for good, which every
// thread the host starts beside its own must: the system hands a signal to
// any thread that does not block it, and a handler on another thread would
// run right in the middle of what the guard holds together. The crash
// signals are held off too while a file and its place come together (sent
// by kill, they wait; a real fault there ends the host at once), but not
// for the threads started: a crash on one of them runs the handler there,
// which reads the list as it stands, whole at every moment. A signal that
// another process sends and that reaches another thread all the same (one
// that blocks it not, or a crash signal sent by kill) is sent on to the
// host's thread, the process's first, and waits there as well.
class HeldPathGuard {
 public:
  enum class Threads { None, Started };
  explicit HeldPathGuard(Threads threads = Threads::None);
  ~HeldPathGuard();
  HeldPathGuard(const HeldPathGuard&) = delete;
  HeldPathGuard& operator=(const HeldPathGuard&) = delete;

 private:
  sigset_t previous_;
};

// Puts path on the list (installing the handlers the first time) and gives
// back its place. The list grows as needed, so every held file has a place:
// -1 only when there is no memory for it (or the path is empty), and the
// caller must then give the file up at once rather than hold it unlisted.
// Called with a HeldPathGuard alive, right after the file was made.
int holdPath(const std::string& path);

// Takes the path at place off the list; -1 does nothing.
void forgetPath(int place);

// Watches size bytes mapped at start from a file; gives back the place of
// the watch, or -1 when none is free. A SIGBUS from reading inside them
// (the file was cut short under the mapping) puts zero bytes in place of
// what is gone and is counted, instead of ending the host.
int watchMapping(const void* start, size_t size);
void unwatchMapping(int place);

// How many reads of watched mappings found their file cut short, since the
// host started: a reader compares it before and after.
size_t cutMappingReads();

}  // namespace lindenmoor
