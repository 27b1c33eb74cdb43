// The commit of one page, as a sequence of steps: open the repository of the
// page's working tree, have the content file written, stage it, and commit
// the index under the host's fixed author with a message carrying the
// current time. The sequence, its log lines, the author and the message are
// here; the repository work itself is git/page_commit.h's.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message.h"
#include "page_path.h"
#include "status.h"
#include "sys_files.h"
#include "time_text.h"

namespace lindenmoor {

class PageCommit;

// What a commit leaves to be let go of once it is done: the repository as
// opened and the files the commit replaced, whose removal the system makes
// when they are closed. Letting them go takes time that need not come before
// the hook nor the reply. The end of the object lets them go too.
class CommitLeftovers {
 public:
  CommitLeftovers();
  ~CommitLeftovers();
  CommitLeftovers(const CommitLeftovers&) = delete;
  CommitLeftovers& operator=(const CommitLeftovers&) = delete;

  void keep(std::unique_ptr<PageCommit> page);
  void keep(FileDescriptor file);
  void release();

 private:
  std::unique_ptr<PageCommit> page_;
  std::vector<FileDescriptor> files_;
};

// Publishes one page into its repository: its content file is written and
// staged at place, which page_path found in the working tree iMsg.Gitpath.
// Each failing step is logged and the rest goes on as far as it can. Gives
// back whether the content file was written: once it is, the page is safe in
// the working tree, whatever became of the commit. What is left to let go
// of goes to leftovers when given, and is let go of before the return when
// not.
Status commitChangeToGit(IncomingMessage iMsg, const PagePlace& place,
                         CommitLeftovers* leftovers = nullptr);

// "lindenmoor-ext - <time text> - editing via browser..."
std::string commitMessage(const CommitInstant& instant);

}  // namespace lindenmoor
