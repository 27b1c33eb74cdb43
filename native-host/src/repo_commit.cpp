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
// The one line that says a page the user saved is not in the history, with
// the step that kept it out (its own line above tells why).
constexpr std::string_view kNotCommittedFormat =
    "Page not committed: %s (%s). Save it again once the cause above is gone.";
constexpr std::string_view kNotWrittenReason = "its content file was not written";
constexpr std::string_view kNotLockedReason = "the index lock could not be had; nothing was committed";
constexpr std::string_view kNotStagedReason = "it could not be staged";
constexpr std::string_view kCommitReason = "the commit failed";
constexpr std::string_view kNotOpenedReason = "its repository could not be opened";
constexpr std::string_view kRefusedReason = "its front matter was refused";
constexpr std::string_view kLockLeftFormat =
    "ERROR: libgit2 Commit: %v. The index lock stays behind and stops every later page: remove "
    "it once no git command is running in the repository.";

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

CommitLeftovers::CommitLeftovers() = default;
CommitLeftovers::~CommitLeftovers() {
  finish();
  page_.reset();
  files_.clear();
}

void CommitLeftovers::keep(std::unique_ptr<PageCommit> page, std::string filepath,
                           bool committed) {
  page_ = std::move(page);
  filepath_ = std::move(filepath);
  committed_ = committed;
}

void CommitLeftovers::keep(FileDescriptor file) {
  if (file.valid()) files_.push_back(std::move(file));
}

void CommitLeftovers::finish() {
  if (page_ != nullptr) {
    Status flushed = page_->flushBranch();
    if (!flushed.ok()) {
      Error.printf(kCommitFailed, flushed);
      if (committed_) Error.printf(kNotCommittedFormat, filepath_, kCommitReason);
    }
  }
}

Status commitChangeToGit(IncomingMessage iMsg, const PagePlace& place,
                         CommitLeftovers* leftovers) {
  CommitLeftovers ownLeftovers;
  if (leftovers == nullptr) leftovers = &ownLeftovers;
  // The page is written whatever becomes of the repository: it is the only
  // copy of the user's edit.
  ContentFileReplacement replacement =
      iMsg.FrontmattertextSent
          ? startContentFile(FrontMatterText{iMsg.Frontmatterformat, iMsg.Frontmattertext},
                             iMsg.Hugocontent, place, NameFlush::ByCaller)
          : startContentFile(iMsg.Hugofrontmatter, iMsg.Hugocontent, place, NameFlush::ByCaller);
  auto owned = std::make_unique<PageCommit>();
  PageCommit& page = *owned;
  Status opened = page.open(iMsg.Gitpath);
  if (!opened.ok()) Error.printf(kOpenFailed, opened);
  Status worktree = opened.ok() ? page.worktree() : opened;
  if (opened.ok() && !worktree.ok()) Error.printf(kWorktreeFailed, worktree);
  // While its new text waits beside it, the page is staged from the text's
  // own name and takes its new text in the commit, under the index lock,
  // whose first round of flushes takes the text along: it needs no round of
  // its own. A page that took its name without the lock could be renamed
  // over by another host's text, read for staging and committed in between,
  // leaving the page on disk other than the one committed.
  const std::string newTextName = worktree.ok() ? replacement.pendingName() : std::string();
  ContentFileWrite write = newTextName.empty() ? replacement.finish() : ContentFileWrite::Written;
  auto written = [&] {
    return write == ContentFileWrite::Written
               ? Status::OK()
               : Status::Failure("the content file " + iMsg.Filepath + " was not written");
  };
  // The page's new name goes to the disk with the commit's objects, in their
  // first round of flushes; when no commit took it along, on its own before
  // the page is done.
  if (write == ContentFileWrite::Written) page.flushAlongside(place.directory.get(), place.filePath);
  // Every return goes through here, and the commit is done with after it.
  bool committedWhole = false;  // no "not committed" line was needed
  auto finish = [&] {
    write = replacement.finish();
    if (write == ContentFileWrite::Written && !page.flushedAlongside()) flushPageName(place);
    leftovers->keep(replacement.takeReplacedPage());
    leftovers->keep(std::move(owned), iMsg.Filepath, committedWhole);
    return written();
  };
  if (!worktree.ok()) {
    Error.printf(kNotCommittedFormat, iMsg.Filepath, kNotOpenedReason);
    return finish();
  }
  // A refused page left nothing to stage, and gets no commit of its own.
  if (write == ContentFileWrite::Refused) {
    Error.printf(kNotCommittedFormat, iMsg.Filepath, kRefusedReason);
    return finish();
  }

  Status staged = newTextName.empty() ? stagePage(&page, place, write)
                                      : page.stage(place, newTextName);
  if (!staged.ok()) Error.printf(kAddFailed, staged);
  // Another process holds the index: committing now would commit an index
  // read without the lock, and could drop what that process is committing.
  if (!page.indexLocked()) {
    Error.printf(kNotCommittedFormat, iMsg.Filepath, kNotLockedReason);
    return finish();
  }
  Status committed = Status::OK();
  if (page.mayCommit()) {
    CommitInstant instant = currentCommitInstant();
    PageCommit::PendingText text;
    text.descriptor = replacement.pendingDescriptor();
    text.place = [&](bool flushed) {
      write = flushed ? replacement.finishFlushed() : replacement.finish();
      return write == ContentFileWrite::Written;
    };
    text.abandon = [&](const Status& why) { write = replacement.abandon(why); };
    committed = page.commit(authorAt(instant), commitMessage(instant), text);
    if (!committed.ok()) Error.printf(kCommitFailed, committed);
  }
  // A page whose staging left the index as it was takes its text only now,
  // still under the lock.
  write = replacement.finish();
  Status released = page.releaseIndex();
  if (!released.ok()) Error.printf(kLockLeftFormat, released);
  std::string_view reason = !written().ok()   ? kNotWrittenReason
                            : !staged.ok()    ? kNotStagedReason
                            : !committed.ok() ? kCommitReason
                                              : std::string_view();
  if (!reason.empty()) Error.printf(kNotCommittedFormat, iMsg.Filepath, reason);
  committedWhole = reason.empty() && page.mayCommit();
  return finish();
}

}  // namespace lindenmoor
