// One page under a fault at each of its file-system calls in turn: the call
// failing with EIO or ENOSPC, a SIGTERM arriving there (in a process of its
// own, with the host's signal handling), the process killed there, or the
// machine losing power there (every later call fails, then whatever no
// flush made durable is forgotten). After each: the repository reads clean
// with git fsck, the page answered as committed is in HEAD, no page that
// reached the history is reverted, the new commits stand on the history
// before them, the page committed before is kept, and the next page
// commits; after a failed call or a caught signal no temporary file of the
// host's is left either, nor a lock file (a failed call may leave one only
// when its line says so). Also here: another writer's edit of the page at
// each call of a save, and the line of a branch whose move could not be
// flushed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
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
using Kind = PageOutcome::Kind;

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

std::string head(const std::string& repo) {
  std::string id;
  run("git -C " + shellWord(repo) + " rev-parse HEAD", &id);
  return id.substr(0, 40);
}

// The messages of the log's error lines (the hook's left out), without the
// lines' time and source place.
std::vector<std::string> errorLines(const std::string& log) {
  static const std::regex header("^ERROR: \\S+ \\S+ [^:/]+:[0-9]+: ");
  std::vector<std::string> found;
  std::istringstream lines(log);
  std::smatch at;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, at, header) && line.find("post-commit") == std::string::npos) {
      found.push_back(at.suffix());
    }
  }
  return found;
}

IncomingMessage pageMessage(const std::string& repo, const std::string& name,
                            const std::string& body) {
  IncomingMessage message;
  message.Gitpath = repo;
  message.Filepath = repo + "/content/" + name;
  message.Hugofrontmatter = "{\"title\":\"" + name + "\"}";
  message.Hugocontent = body;
  message.Protocol = "file";
  return message;
}

// How a fault comes: the file system's own, or SIGTERM sent to the process
// right before the call.
struct FaultCase {
  const char* name;
  Fault fault;
  int error;
  bool terminate;
};

void PrintTo(const FaultCase& how, std::ostream* out) { *out << how.name; }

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

  // A fresh copy of the template (or of from) at the scratch's site.
  std::string freshSite(const std::string& from = std::string()) {
    const std::string repo = scratch_.path() + "/site";
    runShell("rm -rf " + shellWord(repo) + " && cp -a " +
             shellWord(from.empty() ? template_ : from) + " " + shellWord(repo));
    return repo;
  }

  // Publishes one page as the host does, under faults when given; what the
  // log said goes to *log.
  PageOutcome publish(const IncomingMessage& message, FaultFileSystem* faults, std::string* log) {
    FileDescriptor logFile;
    EXPECT_TRUE(openFile(logPath_, O_WRONLY | O_CREAT | O_TRUNC, 0600, &logFile).ok());
    Trace.setDestination(logFile.get());
    Error.setDestination(logFile.get());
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

  PageOutcome publish(const std::string& repo, const std::string& name, const std::string& body,
                      FaultFileSystem* faults, std::string* log) {
    return publish(pageMessage(repo, name, body), faults, log);
  }

  // The calls of one page as it goes without a fault.
  std::vector<std::string> countCalls(const IncomingMessage& message) {
    FaultFileSystem counting(scratch_.path() + "/backups");
    counting.arm(0, Fault::None);
    std::string log;
    PageOutcome outcome = publish(message, &counting, &log);
    EXPECT_EQ(outcome.kind, Kind::Committed) << log;
    return counting.calls();
  }

  // Publishes in a child process that SIGTERM reaches right before call n,
  // with the host's own signal handling (its handlers come with the first
  // file it holds, as in the host); gives back whether
  // the page was answered as committed. The child must end by the signal
  // once it was sent.
  bool publishTerminated(const std::string& repo, const std::string& body, int n,
                         std::string* log) {
    int report[2];
    if (::pipe(report) != 0) {
      ADD_FAILURE() << "no pipe";
      return false;
    }
    FaultFileSystem faults(scratch_.path() + "/backups");
    faults.arm(n, Fault::None);
    pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "no child process";
      return false;
    }
    if (child == 0) {
      ::close(report[0]);
      bool sent = false;
      faults.before(n, [&sent] {
        sent = true;
        ::kill(::getpid(), SIGTERM);
      });
      std::string childLog;
      PageOutcome outcome = publish(repo, "a.md", body, &faults, &childLog);
      char said[2] = {outcome.kind == Kind::Committed ? 'c' : 'n',
                      childLog.find(kMayNotSurvive) == std::string::npos ? '-' : 'm'};
      // A signal sent must have ended the process by now.
      if (sent) said[0] = 's';
      (void)!::write(report[1], said, sizeof said);
      ::_exit(0);
    }
    ::close(report[1]);
    char said[2] = {};
    ssize_t got = ::read(report[0], said, sizeof said);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    *log = readFile(logPath_);
    bool signalled = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    EXPECT_TRUE(signalled || (WIFEXITED(status) && got == 2 && said[0] != 's'))
        << "SIGTERM before call " << n << " did not end the process as the signal does";
    return !signalled && got == 2 && said[0] == 'c' && said[1] == '-';
  }

  // One page under the fault at call n; the broken promises it left.
  std::vector<std::string> runCase(int n, const FaultCase& how, bool* answered) {
    std::vector<std::string> problems;
    const std::string repo = freshSite();
    const std::string base = head(repo);
    const std::string pageA = "Page A at call " + std::to_string(n) + ".\n";
    std::string log;
    if (how.terminate) {
      *answered = publishTerminated(repo, pageA, n, &log);
    } else {
      FaultFileSystem faults(scratch_.path() + "/backups");
      faults.arm(n, how.fault, how.error);
      PageOutcome outcome = publish(repo, "a.md", pageA, &faults, &log);
      if (how.fault == Fault::PowerCut) faults.dropUnflushed();
      *answered = outcome.kind == Kind::Committed && log.find(kMayNotSurvive) == std::string::npos;
    }

    std::string fsck;
    if (run("git -C " + shellWord(repo) + " fsck --strict --no-progress", &fsck) != 0 ||
        fsck.find("error") != std::string::npos) {
      problems.push_back("fsck: " + fsck.substr(0, 300));
    }
    // A failed call is a failure path, which cleans up after itself, and a
    // caught signal removes what the host was writing; a lock file a failed
    // call cannot remove is named in the log, for the user to remove.
    bool failed = how.fault == Fault::Error;
    std::string temporaries, locks;
    run("cd " + shellWord(repo) + " && find . -name 'tmp_obj_*' -o -name 'tmp_pack_*' -o -name 'tmp_idx_*' -o -name '*.lock.new' -o -name "
        "'.lindenmoor-*.tmp'", &temporaries);
    run("cd " + shellWord(repo) + " && find . -name '*.lock'", &locks);
    if ((failed || how.terminate) && !temporaries.empty()) {
      problems.push_back("temporaries left: " + temporaries + "the page's log:\n" + log);
    }
    if (how.terminate && !locks.empty()) {
      problems.push_back("locks left: " + locks + "the page's log:\n" + log);
    }
    if (failed && !locks.empty() && log.find(kLockStays) == std::string::npos) {
      problems.push_back("lock left unsaid: " + locks + "the page's log:\n" + log);
    }
    // Nothing runs after a kill or a power cut: the user removes the lock
    // files the log line names.
    run("find " + shellWord(repo + "/.git") + " -name '*.lock' -delete");

    const std::string pageB = "Page B after call " + std::to_string(n) + ".\n";
    std::string logB;
    PageOutcome next = publish(repo, "b.md", pageB, nullptr, &logB);
    if (next.kind != Kind::Committed || !holds(repo, "content/b.md", pageB)) {
      problems.push_back("next page not committed: " + logB.substr(0, 400));
    }
    if (!holds(repo, "content/old.md", kOldPage)) problems.push_back("earlier page lost");
    bool inHead = holds(repo, "content/a.md", pageA);
    if (*answered && !inHead) problems.push_back("answered page missing from HEAD");
    std::string history;
    run("git -C " + shellWord(repo) + " rev-list " + base + "..HEAD", &history);
    std::istringstream commits(history);
    for (std::string commit; !inHead && commits >> commit;) {
      if (holds(repo, "content/a.md", pageA, commit)) {
        problems.push_back("committed page reverted");
        break;
      }
    }
    // The new commits stand on the history before them: a branch that a
    // cut lost would make the next page a root commit, cutting it off.
    std::string parents;
    run("git -C " + shellWord(repo) + " rev-list --parents " + base + "..HEAD", &parents);
    std::istringstream lines(parents);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream ids(line);
      std::string commit, parent;
      ids >> commit >> parent;
      if (parent.empty()) problems.push_back("history cut off: " + commit + " has no parent");
    }
    return problems;
  }

  ScratchDirectory scratch_{"lindenmoor-page-crash"};
  std::string template_;
  std::string logPath_;
};

class PageCrashMatrixTest : public PageCrashTest,
                            public ::testing::WithParamInterface<FaultCase> {};

// The figures go to the test's output: calls, cases, what was found.
TEST_P(PageCrashMatrixTest, AFaultAtAnyCallLosesNoAnsweredPage) {
  const FaultCase& how = GetParam();
  const std::vector<std::string> calls = countCalls(pageMessage(freshSite(), "a.md", "A\n"));
  ASSERT_GT(calls.size(), 30u);
  // Under a sanitizer every third call point, shifted per fault, so that
  // the faults together still reach every point.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kStep = 3;
#else
  constexpr int kStep = 1;
#endif
  const int shift = static_cast<int>(how.fault) + (how.error == ENOSPC ? 1 : 0);
  int cases = 0, broken = 0, answered = 0;
  // The point after the last call too: the page done, the power going.
  for (int n = 1; n <= static_cast<int>(calls.size()) + 1; ++n) {
    if ((n + shift) % kStep != 0) continue;
    ++cases;
    bool committed = false;
    std::vector<std::string> problems = runCase(n, how, &committed);
    std::string call = n <= static_cast<int>(calls.size()) ? calls[n - 1] : "after the last";
    for (const std::string& problem : problems) {
      ADD_FAILURE() << how.name << " at call " << n << " (" << call << "): " << problem;
    }
    broken += problems.empty() ? 0 : 1;
    answered += committed ? 1 : 0;
  }
  std::printf("%s: %zu calls, %d cases, %d answered as committed, %d broken\n", how.name,
              calls.size(), cases, answered, broken);
  // The faults did reach the commit: some pages were not answered as
  // committed.
  EXPECT_LT(answered, cases);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PageCrashMatrixTest,
    ::testing::Values(FaultCase{"EIO", Fault::Error, EIO, false},
                      FaultCase{"ENOSPC", Fault::Error, ENOSPC, false},
                      FaultCase{"SIGTERM", Fault::None, 0, true},
                      FaultCase{"kill", Fault::Kill, EIO, false},
                      FaultCase{"power_cut", Fault::PowerCut, EIO, false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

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

// Another writer appends to the page's file right before each of a save's
// file-system calls in turn. Before the host reads the file the edit is
// merged in, before the host's last look the save is a conflict, after the
// rename it stays in the file; only in the rename itself, which no check
// can follow, is it overwritten. Never is it lost while the save says
// committed without a word of it.
TEST_F(PageCrashTest, AnEditMadeWhileThePageIsSavedIsKept) {
  constexpr const char* kHeader = "+++\ntitle = \"page.md\"\n+++\n";
  constexpr const char* kEditLine = "A line another writer added meanwhile.\n";
  std::string body;
  for (int n = 1; n <= 9; ++n) body += "line " + std::to_string(n) + "\n";
  const std::string base = kHeader + body;
  const std::string edited = scratch_.path() + "/edited";
  runShell("cp -a " + shellWord(template_) + " " + shellWord(edited) + " && cd " +
           shellWord(edited) + " && printf '%s' '" + base + "' > content/page.md && git add . && "
           "git -c user.name=Test -c user.email=test@example.com commit -q -m base");
  const std::string loaded =
      runShell("git -C " + shellWord(edited) + " rev-parse HEAD:content/page.md").substr(0, 40);
  const std::string before = head(edited);
  auto message = [&](const std::string& repo) {
    IncomingMessage m = pageMessage(repo, "page.md", std::string());
    size_t eight = body.find("line 8");
    m.Hugocontent = body.substr(0, eight) + "line eight" + body.substr(eight + 6);
    m.Statusreply = 1;
    m.Loadedblob = loaded;
    return m;
  };
  const std::vector<std::string> calls = countCalls(message(freshSite(edited)));
  ASSERT_GT(calls.size(), 20u);

  std::vector<std::string> lost;
  std::set<std::pair<Kind, bool>> outcomes;
  for (int n = 1; n <= static_cast<int>(calls.size()); ++n) {
    const std::string repo = freshSite(edited);
    const std::string path = repo + "/content/page.md";
    FaultFileSystem faults(scratch_.path() + "/backups");
    faults.arm(n, Fault::None);
    faults.before(n, [&path, kEditLine] { std::ofstream(path, std::ios::app) << kEditLine; });
    std::string log;
    PageOutcome outcome = publish(message(repo), &faults, &log);
    // The flushing threads' calls interleave differently from run to run:
    // the call edited at is the one that this run made there.
    std::vector<std::string> made = faults.calls();
    if (static_cast<int>(made.size()) < n) continue;
    outcomes.insert({outcome.kind, outcome.merged});
    std::string text = readFile(path);
    if (text.find(kEditLine) == std::string::npos) {
      // The page's own rename is the run's first.
      auto firstRename = std::find(made.begin(), made.end(), "rename");
      lost.push_back(firstRename - made.begin() == n - 1 ? "the page's rename"
                                                        : made[n - 1] + " " + std::to_string(n));
      continue;
    }
    ASSERT_TRUE(outcome.kind == Kind::Committed || outcome.kind == Kind::Conflict)
        << "edit at call " << n << " (" << made[n - 1] << "):\n" << log;
    if (outcome.kind == Kind::Conflict) {
      EXPECT_EQ(text, base + kEditLine) << "call " << n;
      EXPECT_EQ(outcome.fileText, base + kEditLine) << "call " << n;
      EXPECT_EQ(head(repo), before) << "call " << n;
    }
  }
  // Which call the page's rename is varies by one or two from run to run
  // (a fan-out directory of the commit's objects may be there already).
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost, std::vector<std::string>(lost.size(), "the page's rename"));
  for (std::pair<Kind, bool> seen :
       {std::pair{Kind::Committed, true}, {Kind::Conflict, false}, {Kind::Committed, false}}) {
    EXPECT_EQ(outcomes.count(seen), 1u)
        << "never " << (seen.first == Kind::Conflict ? "a conflict" : "committed")
        << (seen.second ? " and merged" : "");
  }
}

// The last flush of a commit is the branch's directory, after the branch
// moved: when it fails, the page is committed and the line says that the
// commit may not survive a power cut.
TEST_F(PageCrashTest, AFailedFlushOfTheMovedBranchSaysTheCommitIsMade) {
  const std::vector<std::string> calls = countCalls(pageMessage(freshSite(), "a.md", "A\n"));
  // The branch's directory is among the last flushes, but the flushing
  // threads' calls interleave differently from run to run: the flushes are
  // tried from the last one back, a few times over, until a run's failed
  // flush is the one that names it.
  std::vector<int> flushes;
  for (int n = static_cast<int>(calls.size()); n >= 1; --n) {
    if (calls[n - 1] == "flush") flushes.push_back(n);
  }
  ASSERT_FALSE(flushes.empty());
  std::string repo;
  std::vector<std::string> errors;
  PageOutcome outcome;
  for (int round = 0; round < 3 * static_cast<int>(flushes.size()); ++round) {
    repo = freshSite();
    FaultFileSystem faults(scratch_.path() + "/backups");
    faults.arm(flushes[round % flushes.size()], Fault::Error, EIO);
    std::string log;
    outcome = publish(repo, "a.md", "A\n", &faults, &log);
    errors = errorLines(log);
    if (errors.size() == 1 && errors[0].find("/refs/heads: input/output error") != std::string::npos) {
      break;
    }
  }
  EXPECT_TRUE(holds(repo, "content/a.md", "A\n"));
  EXPECT_EQ(outcome.kind, Kind::Committed);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_TRUE(std::regex_search(
      errors[0], std::regex("^ERROR: libgit2 Commit: fsync .*/refs/heads: input/output error\\. "
                            "The page .*/content/a\\.md is committed, but the branch's move to "
                            "its commit may not survive a power cut: ")))
      << errors[0];
}

}  // namespace
}  // namespace lindenmoor
