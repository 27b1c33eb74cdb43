#include "hook_input.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "held_paths.h"

namespace lindenmoor {

SharedInputEnd shareInputEnd(FileDescriptor writeEnd) {
  return std::make_shared<std::atomic<int>>(writeEnd.release());
}

void closeUnlessTaken(const SharedInputEnd& end) {
  if (end == nullptr) return;
  FileDescriptor fd(end->exchange(-1));
}

// The hook may have ended, or never started, before the write. The host
// keeps the broken-pipe signal at its default (a closed standard output
// must end it), so the signal is blocked in this thread only, and one that
// the write raised is taken here before it can reach anyone else.
void writeHookRequest(const SharedInputEnd& end, const std::string& line) {
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);

  FileDescriptor fd(end->exchange(-1));
  if (!fd.valid()) return;
  ssize_t written;
  do {
    written = ::write(fd.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  // A reader that goes away after part of the line went in also raises it.
  if (written < static_cast<ssize_t>(line.size())) {
    const struct timespec noWait = {0, 0};
    while (sigtimedwait(&brokenPipe, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
}

Status startHookInputWriter(const SharedInputEnd& end, std::string line) {
  try {
    HeldPathGuard signalsStayWithTheHostsThread(HeldPathGuard::Threads::Started);
    std::thread(writeHookRequest, end, std::move(line)).detach();
  } catch (const std::system_error& failure) {
    return Status::Failure(std::string("thread: ") + failure.what());
  }
  return Status::OK();
}

}  // namespace lindenmoor
