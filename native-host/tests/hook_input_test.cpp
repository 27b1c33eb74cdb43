// The hook input writer against real pipes: the line arrives whole, a pipe
// without reader neither kills the process nor leaves a signal pending, and
// the write end is closed exactly once whoever takes it first, and the
// writer leaves the signals that remove held files to the host's thread.
#include "hook_input.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace lindenmoor {
namespace {

struct TestPipe {
  TestPipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    readEnd = FileDescriptor(ends[0]);
    writeEnd = FileDescriptor(ends[1]);
  }
  FileDescriptor readEnd;
  FileDescriptor writeEnd;
};

std::string readToEnd(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  return text;
}

bool brokenPipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(HookInputTest, WritesTheLineAndCloses) {
  TestPipe pipe;
  SharedInputEnd end = shareInputEnd(std::move(pipe.writeEnd));
  ASSERT_TRUE(startHookInputWriter(end, "lindenmoor-ext publish nope file").ok());
  // End of input only comes once the writer has closed the last write end.
  EXPECT_EQ(readToEnd(pipe.readEnd.get()), "lindenmoor-ext publish nope file");
  EXPECT_EQ(end->load(), -1);
}

TEST(HookInputTest, PipeWithoutReaderFailsQuietly) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  for (size_t size : {size_t{25}, size_t{70000}}) {
    TestPipe pipe;
    pipe.readEnd.close();
    SharedInputEnd end = shareInputEnd(std::move(pipe.writeEnd));
    // With the signal at its default, a write that raised it in this
    // process would end the test binary here.
    std::thread writer(writeHookRequest, end, std::string(size, 'x'));
    writer.join();
    EXPECT_FALSE(brokenPipePending());
    EXPECT_EQ(end->load(), -1);
  }
}

TEST(HookInputTest, ReaderLeavingAfterPartOfTheLine) {
  TestPipe pipe;
  int readFd = pipe.readEnd.get();
  SharedInputEnd end = shareInputEnd(std::move(pipe.writeEnd));
  // Larger than the pipe holds: the writer blocks until the reader leaves.
  std::thread writer(writeHookRequest, end, std::string(1 << 20, 'y'));
  char first[16];
  ASSERT_EQ(::read(readFd, first, sizeof first), static_cast<ssize_t>(sizeof first));
  pipe.readEnd.close();
  writer.join();
  EXPECT_FALSE(brokenPipePending());
}

// The threads of this process, by their ids.
std::set<std::string> threadIds() {
  std::set<std::string> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (struct dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ids.insert(entry->d_name);
  }
  ::closedir(tasks);
  return ids;
}

// The signal mask of thread id, from its "SigBlk:" line.
unsigned long long blockedSignals(const std::string& id) {
  std::ifstream status("/proc/self/task/" + id + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  ADD_FAILURE() << "no SigBlk line for thread " << id;
  return 0;
}

TEST(HookInputTest, WriterThreadBlocksTheSignalsThatRemoveHeldFiles) {
  TestPipe pipe;
  SharedInputEnd end = shareInputEnd(std::move(pipe.writeEnd));
  std::set<std::string> before = threadIds();
  // Larger than the pipe holds: the writer waits in its write until read.
  ASSERT_TRUE(startHookInputWriter(end, std::string(1 << 20, 'z')).ok());
  // Once part of the line is in, the writer runs with the mask it keeps (a
  // thread only just made has every signal blocked for a moment).
  char first[16];
  ASSERT_EQ(::read(pipe.readEnd.get(), first, sizeof first), static_cast<ssize_t>(sizeof first));
  std::set<std::string> writers;
  for (const std::string& id : threadIds()) {
    if (!before.count(id)) writers.insert(id);
  }
  ASSERT_FALSE(writers.empty()) << "the writer thread did not show";
  for (const std::string& id : writers) {
    unsigned long long mask = blockedSignals(id);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
      EXPECT_TRUE(mask & (1ULL << (sig - 1))) << "thread " << id << " takes signal " << sig;
    }
  }
  EXPECT_EQ(readToEnd(pipe.readEnd.get()).size(), (size_t{1} << 20) - sizeof first);
}

TEST(HookInputTest, HostClosingFirstLeavesReusedNumberAlone) {
  TestPipe pipe;
  int number = pipe.writeEnd.get();
  SharedInputEnd end = shareInputEnd(std::move(pipe.writeEnd));
  closeUnlessTaken(end);
  // The lowest free number is the one just closed: a new file gets it.
  FileDescriptor reused(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(reused.get(), number);
  std::thread writer(writeHookRequest, end, "lindenmoor-ext nope nope ");
  writer.join();
  closeUnlessTaken(end);
  EXPECT_EQ(::fcntl(number, F_GETFD), FD_CLOEXEC) << "the reused descriptor was closed";
  EXPECT_EQ(readToEnd(pipe.readEnd.get()), "");
}

}  // namespace
}  // namespace lindenmoor
