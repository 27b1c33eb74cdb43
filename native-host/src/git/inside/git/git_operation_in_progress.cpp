#include "git_operation_in_progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "file_system.h"
#include "sys_files.h"

namespace lindenmoor {

namespace {

struct Operation {
  std::string_view file;  // in the repository directory while it is in progress
  std::string_view name;
  std::string_view finish;  // empty: the operation has only an end
  std::string_view abort;
};

// A rebase first: its steps may leave a merge's or a cherry-pick's files
// too, and it is the rebase that must go on. git am keeps its series in
// rebase-apply as git rebase --apply does, marked by "applying".
constexpr Operation kRebaseMerge = {"rebase-merge", "rebase", "git rebase --continue",
                                    "git rebase --abort"};
constexpr std::string_view kApplyingMark = "rebase-apply/applying";
constexpr Operation kApplying = {"rebase-apply", "patch series (git am)", "git am --continue",
                                 "git am --abort"};
constexpr Operation kRebaseApply = {"rebase-apply", "rebase", "git rebase --continue",
                                    "git rebase --abort"};
constexpr Operation kOperations[] = {
    {"MERGE_HEAD", "merge", "git commit", "git merge --abort"},
    {"CHERRY_PICK_HEAD", "cherry-pick", "git cherry-pick --continue", "git cherry-pick --abort"},
    {"REVERT_HEAD", "revert", "git revert --continue", "git revert --abort"},
};
// A series of cherry-picks or reverts between two of its commits; its todo
// list says which.
constexpr std::string_view kSequencerTodo = "sequencer/todo";
constexpr Operation kPickSeries = {"sequencer", "cherry-pick", "git cherry-pick --continue",
                                   "git cherry-pick --abort"};
constexpr Operation kRevertSeries = {"sequencer", "revert", "git revert --continue",
                                     "git revert --abort"};
constexpr std::string_view kRevertCommand = "revert ";
constexpr Operation kBisects[] = {
    {"BISECT_LOG", "bisect", "", "git bisect reset"},
    {"BISECT_START", "bisect", "", "git bisect reset"},
};

bool exists(const std::string& gitdir, std::string_view name) {
  struct stat info;
  return fileSystem().stat(kCurrentDirectory, (gitdir + std::string(name)).c_str(), &info,
                           AT_SYMLINK_NOFOLLOW) == 0;
}

// The first line of the sequencer's todo list, enough to tell a revert.
bool revertSeries(const std::string& gitdir) {
  FileDescriptor fd;
  if (!openFile(gitdir + std::string(kSequencerTodo), O_RDONLY | O_NONBLOCK, 0, &fd).ok()) {
    return false;
  }
  char start[16];
  ssize_t n = fileSystem().read(fd.get(), start, sizeof start);
  return n > 0 && std::string_view(start, static_cast<size_t>(n)).starts_with(kRevertCommand);
}

Status refusal(const Operation& operation) {
  std::string how = operation.finish.empty()
                        ? "end it with " + std::string(operation.abort)
                        : "finish it with " + std::string(operation.finish) + " or abort it with " +
                              std::string(operation.abort);
  return Status::Failure("a " + std::string(operation.name) + " is in progress (" +
                         std::string(operation.file) +
                         "): the page is written but neither staged nor committed; " + how +
                         ", then publish the page again");
}

}  // namespace

Status checkNoOperationInProgress(const std::string& gitdir) {
  if (exists(gitdir, kRebaseMerge.file)) return refusal(kRebaseMerge);
  if (exists(gitdir, kApplyingMark)) return refusal(kApplying);
  if (exists(gitdir, kRebaseApply.file)) return refusal(kRebaseApply);
  for (const Operation& operation : kOperations) {
    if (exists(gitdir, operation.file)) return refusal(operation);
  }
  if (exists(gitdir, kPickSeries.file)) {
    return refusal(revertSeries(gitdir) ? kRevertSeries : kPickSeries);
  }
  for (const Operation& operation : kBisects) {
    if (exists(gitdir, operation.file)) return refusal(operation);
  }
  return Status::OK();
}

}  // namespace lindenmoor
