// A helper thread of the host's (a flush, the writing of an index, letting
// go of a commit) on a small stack that the object holds. A thread on a
// stack of the C library's own maps it anew and hands it back when it ends
// (madvise(2)), which interrupts every processor the host has run on: on a
// machine of many processors that costs more than a short helper saves.
// The thread starts with the signals that end the host blocked, as every
// thread beside the host's own must (held_paths.h).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace lindenmoor {

class SmallThread {
 public:
  // Enough for a flush or a write, and for what the sanitizers add to it.
  static constexpr size_t kStackSize = 64 * 1024;

  SmallThread() = default;
  ~SmallThread() { join(); }
  SmallThread(const SmallThread&) = delete;
  SmallThread& operator=(const SmallThread&) = delete;

  // Runs routine on a new thread. False when none could be started: the
  // caller does the work itself then.
  bool start(std::function<void()> routine);

  bool running() const { return started_; }

  // Waits for the routine's end; nothing to do when none was started.
  void join();

 private:
  static void* run(void* self);

  std::function<void()> routine_;
  std::unique_ptr<char[]> stack_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace lindenmoor
