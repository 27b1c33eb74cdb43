// The repository side of publishing one page, and the only header of the
// repository code that the rest of the host includes: open the repository of
// a working tree, stage the page's content file into its index, commit the
// index under a given signature and message, put the new index in place.
// Each step gives back a Status; the caller decides what to log. The index
// stays locked from staging until placeIndex() or the end of the object, so
// that hosts committing to one repository at once take turns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "page_path.h"
#include "status.h"

namespace lindenmoor {

// The author and committer of a commit.
struct CommitSignature {
  std::string name;
  std::string email;
  int64_t seconds = 0;    // since the epoch
  int offsetMinutes = 0;  // the local zone's offset east of UTC
};

class PageCommit {
 public:
  PageCommit();
  ~PageCommit();
  PageCommit(const PageCommit&) = delete;
  PageCommit& operator=(const PageCommit&) = delete;

  // Opens the repository whose working tree is gitpath (relative to the
  // current directory; empty names that directory). Only that directory is
  // examined: its ".git" entry decides where the repository is.
  Status open(std::string_view gitpath);

  // OK when the repository opened has a working tree to stage from.
  Status worktree() const;

  // Stages the page's content file, read at its place (page_path.h): its
  // bytes as they are on disk, a missing file as the removal of its entry;
  // nothing else of the working tree. The index is locked and read even
  // when the file cannot be read, so that the commit holds the index as it
  // was.
  Status stage(const PagePlace& place);

  // Locks and reads the index without staging anything, for a path that must
  // not be staged; gives back reason.
  Status keepIndex(Status reason);

  // False when stage() refused the repository's state for any commit: a
  // merge, cherry-pick or revert in progress, a split index, or a page that
  // git would not stage either (inside a submodule, outside a sparse index).
  // The page is neither staged nor committed then, and commit() must not run.
  bool mayCommit() const;

  // Writes the tree of the index and a commit of it with signature as author
  // and committer and message as it is, then moves HEAD's branch to it,
  // provided the branch has not moved meanwhile.
  Status commit(const CommitSignature& signature, std::string_view message);

  // Puts the index that stage() wrote in place, when staging changed it;
  // the index lock is released either way.
  Status placeIndex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lindenmoor
