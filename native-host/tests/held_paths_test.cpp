// The held files and a signal sent to the host by another process, which
// the system may hand to any of the host's threads.
#include "held_paths.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "scratch_directory.h"

namespace lindenmoor {
namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void makeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// In a process of its own: holds one file, then, with a thread beside it
// that blocks no signal, makes a second and is sent sig before the second
// has its place on the list. A handler run on the other thread would end
// the process before that; the signal must wait for the host's thread.
void holdTwoFilesAroundASignal(int sig, const std::string& first, const std::string& second) {
  struct rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  makeFile(first);
  {
    HeldPathGuard guard;
    holdPath(first);
  }
  std::thread beside([] {
    for (;;) ::pause();
  });
  beside.detach();
  {
    HeldPathGuard guard;
    makeFile(second);
    ::kill(::getpid(), sig);
    ::usleep(200 * 1000);
    holdPath(second);
  }
  ::usleep(2000 * 1000);  // the signal ends the process before this is over
  ::_exit(0);
}

TEST(HeldPaths, ASignalSentWhileAFileIsTakenWaitsAndRemovesItToo) {
  std::vector<int> signals = {SIGTERM, SIGHUP};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer takes the crash signals for its own report.
  signals.push_back(SIGSEGV);
  signals.push_back(SIGABRT);
#endif
  for (int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    ScratchDirectory scratch("held-paths");
    const std::string first = scratch.path() + "/first.lock";
    const std::string second = scratch.path() + "/second.lock";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) holdTwoFilesAroundASignal(sig, first, second);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the process was not ended by the signal";
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(exists(first));
    EXPECT_FALSE(exists(second)) << "a file taken as the signal came was left behind";
  }
}

}  // namespace
}  // namespace lindenmoor
