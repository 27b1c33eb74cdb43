// One page under a fault at each of its file-system calls in turn: the call
// failing with EIO, the process killed there, or the machine losing power
// there (every later call fails, then whatever no flush made durable is
// forgotten). After each, what the process-level crash test checks: the
// repository reads clean with git fsck, the page answered as committed is in
// HEAD, no page that reached the history is reverted, the page committed
// before is kept, and the next page commits; after a failed call, no
// temporary file of the host's is left either, nor a lock file unsaid.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "logging.h"
#include "page_path.h"
#include "repo_commit.h"
#include "scratch_directory.h"
#include "shell_command.h"

namespace lindenmoor {
namespace {

using Fault = FaultFileSystem::Fault;

constexpr const char* kOldPage = "The page committed before.\n";
constexpr const char* kMayNotSurvive = "may not survive a power cut";
constexpr const char* kLockStays = "lock stays behind";

// The command's exit status; its output (standard error too) in *out.
int run(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shellWord(const std::string& path) { return "'" + path + "'"; }

// Whether path at rev holds the page with that body.
bool holds(const std::string& repo, const std::string& path, const std::string& body,
           const std::string& rev = "HEAD") {
  std::string text;
  if (run("git -C " + shellWord(repo) + " show " + rev + ":" + path, &text) != 0) return false;
  return text.size() >= body.size() && text.compare(text.size() - body.size(), body.size(), body) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PageCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    template_ = scratch_.path() + "/template";
    runShell("git init -q -b main " + shellWord(template_) + " && cd " + shellWord(template_) +
             " && mkdir content && printf '" + kOldPage + "' > content/old.md && git add . && "
             "git -c user.name=Test -c user.email=test@example.com commit -q -m initial");
    ASSERT_EQ(::mkdir((scratch_.path() + "/backups").c_str(), 0700), 0);
    logPath_ = scratch_.path() + "/log.txt";
  }

  // Publishes one page as the host does, under faults when given; what the
  // log said goes to *log.
  PageOutcome publish(const std::string& repo, const std::string& name, const std::string& body,
                      FaultFileSystem* faults, std::string* log) {
    FileDescriptor logFile;
    EXPECT_TRUE(openFile(logPath_, O_WRONLY | O_CREAT | O_TRUNC, 0600, &logFile).ok());
    Trace.setDestination(logFile.get());
    Error.setDestination(logFile.get());
    IncomingMessage message;
    message.Gitpath = repo;
    message.Filepath = repo + "/content/" + name;
    message.Hugofrontmatter = "{\"title\":\"" + name + "\"}";
    message.Hugocontent = body;
    message.Protocol = "file";
    PageOutcome outcome;
    {
      std::optional<FileSystemOverride> faulty;
      if (faults != nullptr) faulty.emplace(faults);
      PagePlace place;
      if (findPagePlace(message.Gitpath, message.Filepath, &place).ok()) {
        CommitLeftovers leftovers;
        commitChangeToGit(message, place, &leftovers, &outcome).ignore();
        leftovers.finish();
      }
    }
    Trace.setDestination(2);
    Error.setDestination(2);
    logFile.close();
    *log = readFile(logPath_);
    return outcome;
  }

  // One page under the fault at call n; the broken promises it left.
  std::vector<std::string> runCase(int n, Fault fault) {
    std::vector<std::string> problems;
    const std::string repo = scratch_.path() + "/site";
    runShell("rm -rf " + shellWord(repo) + " && cp -a " + shellWord(template_) + " " + shellWord(repo));
    std::string base;
    run("git -C " + shellWord(repo) + " rev-parse HEAD", &base);
    const std::string pageA = "Page A at call " + std::to_string(n) + ".\n";
    FaultFileSystem faults(scratch_.path() + "/backups");
    faults.arm(n, fault, EIO);
    std::string log;
    PageOutcome outcome = publish(repo, "a.md", pageA, &faults, &log);
    if (fault == Fault::PowerCut) faults.dropUnflushed();
    bool answeredCommitted = outcome.kind == PageOutcome::Kind::Committed &&
                             log.find(kMayNotSurvive) == std::string::npos;

    std::string fsck;
    if (run("git -C " + shellWord(repo) + " fsck --strict --no-progress", &fsck) != 0 ||
        fsck.find("error") != std::string::npos) {
      problems.push_back("fsck: " + fsck.substr(0, 300));
    }
    // A failed call is a failure path, which cleans up after itself; a lock
    // file it cannot remove is named in the log, for the user to remove.
    std::string temporaries, locks;
    run("cd " + shellWord(repo) + " && find . -name 'tmp_obj_*' -o -name '*.lock.new' -o -name "
        "'.lindenmoor-*.tmp'", &temporaries);
    run("cd " + shellWord(repo) + " && find . -name '*.lock'", &locks);
    if (fault == Fault::Error && !temporaries.empty()) {
      problems.push_back("temporaries left: " + temporaries + "the page's log:\n" + log);
    }
    if (fault == Fault::Error && !locks.empty() && log.find(kLockStays) == std::string::npos) {
      problems.push_back("lock left unsaid: " + locks + "the page's log:\n" + log);
    }
    // Nothing runs after a kill or a power cut: the user removes the lock
    // files the log line names.
    run("find " + shellWord(repo + "/.git") + " -name '*.lock' -delete");

    const std::string pageB = "Page B after call " + std::to_string(n) + ".\n";
    std::string logB;
    PageOutcome next = publish(repo, "b.md", pageB, nullptr, &logB);
    if (next.kind != PageOutcome::Kind::Committed || !holds(repo, "content/b.md", pageB)) {
      problems.push_back("next page not committed: " + logB.substr(0, 400));
    }
    if (!holds(repo, "content/old.md", kOldPage)) problems.push_back("earlier page lost");
    bool inHead = holds(repo, "content/a.md", pageA);
    if (answeredCommitted && !inHead) problems.push_back("answered page missing from HEAD");
    std::string history;
    run("git -C " + shellWord(repo) + " rev-list " + base.substr(0, 40) + "..HEAD", &history);
    std::istringstream commits(history);
    for (std::string commit; !inHead && commits >> commit;) {
      if (holds(repo, "content/a.md", pageA, commit)) {
        problems.push_back("committed page reverted");
        break;
      }
    }
    return problems;
  }

  ScratchDirectory scratch_{"lindenmoor-page-crash"};
  std::string template_;
  std::string logPath_;
};

// The figures go to the test's output: calls × faults, and what was found.
TEST_F(PageCrashTest, AFaultAtAnyCallLosesNoAnsweredPage) {
  std::vector<std::string> calls;
  {
    const std::string repo = scratch_.path() + "/count";
    runShell("cp -a " + shellWord(template_) + " " + shellWord(repo));
    FaultFileSystem counting(scratch_.path() + "/backups");
    counting.arm(0, Fault::None);
    std::string log;
    PageOutcome outcome = publish(repo, "a.md", "A\n", &counting, &log);
    ASSERT_EQ(outcome.kind, PageOutcome::Kind::Committed) << log;
    calls = counting.calls();
  }
  ASSERT_GT(calls.size(), 30u);
  // Under a sanitizer every third call point of each fault, shifted per
  // fault, so that together they still reach every point.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kStep = 3;
#else
  constexpr int kStep = 1;
#endif
  const Fault faults[] = {Fault::Error, Fault::Kill, Fault::PowerCut};
  const char* names[] = {"EIO", "kill", "power cut"};
  int cases = 0;
  for (int f = 0; f < 3; ++f) {
    int broken = 0;
    // The point after the last call too: the page done, the power going.
    for (int n = 1; n <= static_cast<int>(calls.size()) + 1; ++n) {
      if ((n + f) % kStep != 0) continue;
      ++cases;
      std::vector<std::string> problems = runCase(n, faults[f]);
      std::string call = n <= static_cast<int>(calls.size()) ? calls[n - 1] : "after the last";
      for (const std::string& problem : problems) {
        ADD_FAILURE() << names[f] << " at call " << n << " (" << call << "): " << problem;
      }
      broken += problems.empty() ? 0 : 1;
    }
    std::printf("%s: %d broken\n", names[f], broken);
  }
  std::printf("%zu calls, %d cases\n", calls.size(), cases);
}

// The model itself: an unflushed file and an unflushed name do not outlast
// the cut; flushed ones do.
TEST_F(PageCrashTest, APowerCutForgetsWhatNoFlushMadeDurable) {
  FaultFileSystem faults(scratch_.path() + "/backups");
  const std::string dir = scratch_.path() + "/d";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::ofstream(dir + "/kept") << "old";
  FileDescriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  faults.arm(1000, Fault::PowerCut);
  {
    FileSystemOverride faulty(&faults);
    FileDescriptor durable, lost;
    ASSERT_TRUE(openFile(dir + "/durable", O_WRONLY | O_CREAT | O_EXCL, 0600, &durable).ok());
    ASSERT_TRUE(writeAll(durable.get(), "flushed", "durable").ok());
    ASSERT_TRUE(syncFile(durable.get(), "durable").ok());
    ASSERT_TRUE(syncFile(directory.get(), dir).ok());
    ASSERT_TRUE(writeAll(durable.get(), " and not", "durable").ok());
    ASSERT_TRUE(openFile(dir + "/lost", O_WRONLY | O_CREAT | O_EXCL, 0600, &lost).ok());
    ASSERT_TRUE(writeAll(lost.get(), "x", "lost").ok());
    ASSERT_TRUE(syncFile(lost.get(), "lost").ok());
    ASSERT_TRUE(renamePath(dir + "/lost", dir + "/kept").ok());
  }
  faults.dropUnflushed();
  EXPECT_EQ(readFile(dir + "/durable"), "flushed");
  EXPECT_EQ(readFile(dir + "/kept"), "old");
  struct stat info;
  EXPECT_NE(::stat((dir + "/lost").c_str(), &info), 0);
}

}  // namespace
}  // namespace lindenmoor
