// The commit of one page, as a sequence of steps: open the repository of the
// page's working tree, have the content file written, stage it, and commit
// the index under the host's fixed author with a message carrying the
// current time. The sequence, its log lines, the author and the message are
// here; the repository work itself is git/page_commit.h's.
#pragma once

#include <string>
#include <string_view>

#include "message.h"
#include "page_path.h"
#include "status.h"
#include "time_text.h"

namespace lindenmoor {

// Publishes one page into its repository: its content file is written and
// staged at place, which page_path found in the working tree iMsg.Gitpath.
// Each failing step is logged and the rest goes on as far as it can. Gives
// back whether the content file was written: once it is, the page is safe in
// the working tree, whatever became of the commit.
Status commitChangeToGit(IncomingMessage iMsg, const PagePlace& place);

// "lindenmoor-ext - <time text> - editing via browser..."
std::string commitMessage(const CommitInstant& instant);

}  // namespace lindenmoor
