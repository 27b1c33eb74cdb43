#include "repo_commit.h"

#include "content_file.h"
#include "git/page_commit.h"
#include "logging.h"

namespace lindenmoor {

namespace {

// The author's e-mail address is a build setting of the host.
#ifndef LINDENMOOR_AUTHOR_EMAIL
#define LINDENMOOR_AUTHOR_EMAIL "lindenmoor-edit-page@localhost"
#endif
constexpr const char* kAuthorName = "Lindenmoor Edit Page";
constexpr const char* kAuthorEmail = LINDENMOOR_AUTHOR_EMAIL;

constexpr std::string_view kMessageFormat = "lindenmoor-ext - %s - editing via browser...";
constexpr std::string_view kOpenFailed = "ERROR: libgit2 Plain Open: %v";
constexpr std::string_view kWorktreeFailed = "ERROR: libgit2 Worktree: %v";
constexpr std::string_view kAddFailed = "ERROR: libgit2 Add: %v";
constexpr std::string_view kCommitFailed = "ERROR: libgit2 Commit: %v";

// Stages the page's content file, unless the new text could not replace it
// (a full disk): the page on disk is then the old one, and what the index
// holds of it stays as it was.
Status stagePage(PageCommit* page, const PagePlace& place, ContentFileWrite write) {
  if (write == ContentFileWrite::NotReplaced) {
    return page->keepIndex(
        Status::Failure("not staged: the content file " + place.filePath + " was not replaced"));
  }
  return page->stage(place);
}

CommitSignature authorAt(const CommitInstant& instant) {
  return CommitSignature{kAuthorName, kAuthorEmail, static_cast<int64_t>(instant.seconds),
                         offsetMinutes(instant.local)};
}

}  // namespace

std::string commitMessage(const CommitInstant& instant) {
  return formatMessage(kMessageFormat,
                       {formatTimeText(instant.local, instant.nanoseconds, instant.sinceStart)});
}

Status commitChangeToGit(IncomingMessage iMsg, const PagePlace& place) {
  PageCommit page;
  Status opened = page.open(iMsg.Gitpath);
  if (!opened.ok()) Error.printf(kOpenFailed, opened);
  Status worktree = opened.ok() ? page.worktree() : opened;
  if (opened.ok() && !worktree.ok()) Error.printf(kWorktreeFailed, worktree);

  // The page is written whatever became of the repository: it is the only
  // copy of the user's edit.
  ContentFileWrite write = writeContentFile(iMsg.Hugofrontmatter, iMsg.Hugocontent, place);
  Status written = write == ContentFileWrite::Written
                       ? Status::OK()
                       : Status::Failure("the content file " + iMsg.Filepath + " was not written");
  if (!worktree.ok()) return written;

  Status staged = stagePage(&page, place, write);
  if (!staged.ok()) Error.printf(kAddFailed, staged);
  if (page.mayCommit()) {
    CommitInstant instant = currentCommitInstant();
    Status committed = page.commit(authorAt(instant), commitMessage(instant));
    if (!committed.ok()) Error.printf(kCommitFailed, committed);
  }
  Status placed = page.placeIndex();
  if (!placed.ok()) Error.printf(kAddFailed, placed);
  return written;
}

}  // namespace lindenmoor
