/*
 * Detects an unfinished git operation by looking for its marker file in the repository directory,
 * and turns the first one found into a failure message built from the matching table row.
 */
#include "git_operation_in_progress.h"

#include <sys/stat.h>

#include <string_view>

namespace lindenmoor {

namespace {

struct Operation {
  std::string_view file;  // in the repository directory while it is in progress
  std::string_view name;
  std::string_view finish;
  std::string_view abort;
};

// The order decides which operation is named if several markers exist.
constexpr Operation kOperations[] = {
    {"MERGE_HEAD", "merge", "git commit", "git merge --abort"},
    {"CHERRY_PICK_HEAD", "cherry-pick", "git cherry-pick --continue", "git cherry-pick --abort"},
    {"REVERT_HEAD", "revert", "git revert --continue", "git revert --abort"},
};

}  // namespace

Status checkNoOperationInProgress(const std::string& gitdir) {
  for (const Operation& operation : kOperations) {
    struct stat info;
    std::string path = gitdir + std::string(operation.file);
    // Only the marker's presence counts; its content is never read. A failed lstat, whatever the
    // cause, is taken as absence.
    if (::lstat(path.c_str(), &info) != 0) continue;
    return Status::Failure("a " + std::string(operation.name) + " is in progress (" +
                           std::string(operation.file) +
                           "): the page is written but neither staged nor committed; finish it with " +
                           std::string(operation.finish) + " or abort it with " +
                           std::string(operation.abort) + ", then publish the page again");
  }
  return Status::OK();
}

}  // namespace lindenmoor
