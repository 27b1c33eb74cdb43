// The commit of one page, as a sequence of steps: open the repository of the
// page's working tree, have the content file written, stage it, and commit
// the index under the host's fixed author with a message carrying the
// current time. The sequence, its log lines, the author and the message are
// here; the repository work itself is git/page_commit.h's.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message.h"
#include "page_outcome.h"
#include "page_path.h"
#include "status.h"
#include "small_thread.h"
#include "sys_files.h"
#include "time_text.h"

namespace lindenmoor {

class PageCommit;

// What a commit leaves for later, on a thread of its own while the hook is
// started and run: its last flush (the branch's directory: the commit is
// whole and seen by everyone, but its branch move is not on the disk yet),
// then letting go of the repository as opened and of the files the commit
// replaced, whose removal the system makes when they are closed; and, at
// the end, folding the small packs pages leave. finish() must come before
// the reply; the end of the object does it too, and then waits for the
// letting go.
class CommitLeftovers {
 public:
  CommitLeftovers();
  ~CommitLeftovers();
  CommitLeftovers(const CommitLeftovers&) = delete;
  CommitLeftovers& operator=(const CommitLeftovers&) = delete;

  // The commit of the page at filepath, and whether it was made.
  void keep(std::unique_ptr<PageCommit> page, std::string filepath, bool committed);
  void keep(FileDescriptor file);
  // Starts the flush of the branch's directory, and the letting go after
  // it, on a thread of its own; without one the flush is made here. Once
  // only.
  void startFinishing();
  // Has the flush made (started if it was not), logging that the commit
  // may not survive a power cut when it failed. Once only.
  void finish();

 private:
  Status branchFlushed();
  void letGo();

  std::unique_ptr<PageCommit> page_;
  std::string filepath_;
  bool committed_ = false;
  std::vector<FileDescriptor> files_;
  bool started_ = false;
  bool finished_ = false;
  SmallThread finishing_;
  std::mutex mutex_;
  std::condition_variable flushDone_;
  std::optional<Status> flushed_;  // under mutex_ while finishing_ runs
};

// Publishes one page into its repository: its content file is written and
// staged at place, which page_path found in the working tree iMsg.Gitpath.
// Each failing step is logged and the rest goes on as far as it can. Gives
// back whether the content file was written: once it is, the page is safe in
// the working tree, whatever became of the commit. What is left to let go
// of goes to leftovers when given, and is let go of before the return when
// not; what became of the page goes to outcome when given.
//
// A message that asks for the status reply and says what text the page was
// loaded from (Loadedblob, or Newpage for none) is compared with the file
// on disk first, unless it asks to Overwrite: a file changed meanwhile is
// merged with the page (git's file merge, the loaded text as the base), and
// when the changes overlap, or the loaded text is not in the repository,
// nothing is written or staged and the outcome is a conflict.
Status commitChangeToGit(IncomingMessage iMsg, const PagePlace& place,
                         CommitLeftovers* leftovers = nullptr, PageOutcome* outcome = nullptr);

// "lindenmoor-ext - <time text> - editing via browser...", and a paragraph
// that says so when an edit made on disk was merged in.
std::string commitMessage(const CommitInstant& instant, bool merged = false);

}  // namespace lindenmoor
