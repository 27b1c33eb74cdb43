// The repository side of publishing one page, and the only header of the
// repository code that the rest of the host includes: open the repository of
// a working tree, stage the page's content file into its index, and commit
// the index under a given signature and message. Each step gives back a
// Status; the caller decides what to log. The index stays locked from
// staging until the commit is done (or the object ends), so that hosts
// committing to one repository at once take turns.
//
// The calling sequence of one PageCommit, the one order its steps work in:
//   1. open(), then worktree(); readBlob() any time after open();
//   2. stage() or keepIndex(): either takes the index lock; indexLocked()
//      then tells whether it was had, mayCommit() whether the repository's
//      state allows a commit;
//   3. commit(), only with the lock and mayCommit(); a new text given to
//      stage() that commit() did not take along must take its name now,
//      while the lock is still held;
//   4. releaseIndex(), after which commitId() and branchName() name what
//      was committed;
//   5. flushBranch(), last, before the reply (it may wait for the hook);
//   6. letGo(), on any one thread, once flushBranch() is done;
//   7. foldPacks(), once the reply is out, after a commit.
// A step that fails leaves the later ones to say so; the object's end lets
// go of whatever is still held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "durable_batch.h"
#include "page_place.h"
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
  // was. With newText, the page's new text waiting beside it, the page is
  // read from there: commit() then has it take the page's name, under the
  // lock, and the new index holds the page's file as it is under its name.
  Status stage(const PagePlace& place, WaitingFile* newText = nullptr);

  // Locks and reads the index without staging anything, for a path that must
  // not be staged; gives back reason.
  Status keepIndex(Status reason);

  // False when stage() refused the repository's state for any commit: an
  // operation in progress (a merge, cherry-pick, revert, rebase, git am or
  // bisect), a split index, or a page that git would not stage either
  // (inside a submodule or a nested repository, outside a sparse index).
  // The page is neither staged nor committed then, and commit() must not run.
  bool mayCommit() const;

  // Whether staging took the index lock. Without it nothing may be
  // committed: the index was not read, and another process is changing it.
  bool indexLocked() const;

  // Writes the tree of the index and a commit of it with signature as author
  // and committer and message as it is, puts the new index in place (when
  // staging changed it), and then moves HEAD's branch to the commit,
  // provided the branch has not moved meanwhile. The page's new text, the
  // objects and the branch's new value reach the disk in one round of
  // flushes, then the text and the objects take their names; the new index,
  // written then, reaches the disk with their directories and takes its
  // name; the branch moves once that name lasts. Fails at once without the
  // index lock. A commit that fails otherwise still places the new index,
  // leaving the page staged; one whose new index cannot be placed stops
  // there. When the page does not take its new text (its file changed
  // meanwhile), it is not staged and no commit is made. The branch's
  // directory is left for flushBranch().
  Status commit(const CommitSignature& signature, std::string_view message);

  // The commit's last step, left for when the caller has time for it (while
  // the hook runs): the directory of the branch is flushed, so that the
  // branch's move lasts. Nothing to do when no branch moved.
  Status flushBranch();

  // After a commit that moved its branch: lets go of what the commit still
  // holds open, the repository as opened, the index as read and the
  // branch's old file (whose removal the system makes as they close, which
  // for a large index takes a while), so that it can be done on a thread of
  // its own while the hook runs. Removes no file: after another outcome it
  // does nothing, and the object's end lets go as ever. commitId(),
  // branchName() and foldPacks() still work after it.
  void letGo();

  // Folds the small packs that pages left into one, when there are enough
  // of them (see git_pack_fold.h; as many as gc.autoPackLimit where that is
  // fewer) and the repository lets packs be folded (gc.autoPackLimit and
  // gc.auto above 0, no extensions.preciousObjects). Off the reply's path:
  // the commit is whole without it.
  Status foldPacks();

  // After a commit() that moved its branch: the commit's id (40 hex) and the
  // branch's short name ("main"; "HEAD" when detached). Empty before.
  std::string commitId() const;
  std::string branchName() const;

  // The bytes of the blob of that id (40 lowercase hex) in the repository
  // opened: a NotFound failure when it holds no such blob.
  Status readBlob(std::string_view id, std::string* bytes) const;

  // Lets the index lock go (a new index not placed goes with it); fails
  // when the lock file could not be removed, which stops every later commit
  // until it is. The end of the object lets it go too, silently.
  Status releaseIndex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The id git gives a blob of these bytes: 40 lowercase hex digits; the
// second for the bytes of head followed by those of tail.
std::string blobId(std::string_view bytes);
std::string blobId(std::string_view head, std::string_view tail);

// Whether text is such an id.
bool isBlobId(std::string_view text);

// Git's three-way merge of a file's bytes: the changes from base to ours and
// from base to theirs together. *clean tells whether none of them overlap;
// only then is *merged set.
Status mergeFileText(std::string_view base, std::string_view ours, std::string_view theirs,
                     bool* clean, std::string* merged);

}  // namespace lindenmoor
