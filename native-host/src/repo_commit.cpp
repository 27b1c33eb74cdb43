#include "repo_commit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "content_file.h"
#include "file_system.h"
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
// The commit is made and HEAD's branch names it, but the branch's new name
// may not be on the disk yet.
constexpr std::string_view kBranchNotFlushedFormat =
    "ERROR: libgit2 Commit: %v. The page %s is committed, but the branch's move to its commit may "
    "not survive a power cut: should the machine go down before the disk has caught up, check "
    "with git log that the commit is there, and save the page again if it is not.";
constexpr std::string_view kLockLeftFormat =
    "ERROR: libgit2 Commit: %v. The index lock stays behind and stops every later page: remove "
    "it once no git command is running in the repository.";

constexpr std::string_view kMergedNote =
    "\n\nMerged with the changes made to the file on disk since the page was loaded.";
constexpr std::string_view kMergedLine =
    "Merged into the page %s the changes made to it on disk since it was loaded.";
constexpr std::string_view kChangedMeanwhileReason =
    "it changed on disk while it was being saved; nothing was written";

// What the user can do about a page not committed, by the step that failed
// and, first, by what the system said.
constexpr std::string_view kLockFix =
    "Another git command may be using the repository, or one that ended left its lock file "
    "behind: when no git command is running there, remove the lock file the reason names, then "
    "save the page again.";
constexpr std::string_view kSpaceFix = "Free space on the disk, then save the page again.";
constexpr std::string_view kPermissionFix =
    "Make the file or directory the reason names writable for you, then save the page again.";
constexpr std::string_view kReadOnlyFix =
    "The file system is mounted read-only: remount it writable, then save the page again.";
constexpr std::string_view kOpenFix =
    "Check that the site's git path is the working tree of a git repository you can read "
    "(git -C <path> status), then save the page again.";
constexpr std::string_view kWorktreeFix =
    "The site's git path names a bare repository: point it at a working tree (a clone), then "
    "save the page again.";
constexpr std::string_view kNotWrittenFix =
    "Check that the page's directory exists and that you may write in it, then save the page "
    "again.";
constexpr std::string_view kRepositoryStateFix =
    "Do what the reason says (finish or abort what git is doing in the repository), then save "
    "the page again.";
constexpr std::string_view kStepFix =
    "Fix what the reason names (git status in the repository shows its state), then save the "
    "page again.";
constexpr std::string_view kFrontMatterFix =
    "Make the front matter smaller (no values nested thousands deep), then save the page again.";

// Conflicts: the page is not written, and the editor shows both versions.
constexpr std::string_view kConflictFormat =
    "Page not committed: %s (%s): nothing was written or staged.";
constexpr std::string_view kOverlapReason =
    "it changed on disk since the page was loaded, and the changes overlap with the page's";
constexpr std::string_view kCreatedReason =
    "the page is new in the editor, but a file of its name was made on disk meanwhile, and "
    "the two differ where they overlap";
constexpr std::string_view kRemovedReason = "it was removed on disk since the page was loaded";
constexpr std::string_view kBaseMissingFormat =
    "it changed on disk since the page was loaded, and the text it was loaded from (blob %s) "
    "cannot be merged with: %s";
constexpr std::string_view kConflictFix =
    "Compare your version with the file's: keep yours to write it over the file, or take the "
    "file's and make your changes to it.";

std::string fixFor(const Status& cause, std::string_view otherwise) {
  switch (cause.systemError()) {
    case EEXIST: return std::string(kLockFix);
    case ENOSPC:
    case EDQUOT: return std::string(kSpaceFix);
    case EACCES:
    case EPERM: return std::string(kPermissionFix);
    case EROFS: return std::string(kReadOnlyFix);
    default: return std::string(otherwise);
  }
}

// Logs that the page is not in the history, why, and tells the outcome the
// same, below the line of its cause.
void reportNotCommitted(PageOutcome* outcome, const std::string& filepath, std::string_view why,
                        const std::string& causeLine, std::string fix) {
  std::string line = formatMessage(kNotCommittedFormat, {filepath, why});
  Error.printWhereSeen(line);
  outcome->kind = PageOutcome::Kind::NotCommitted;
  outcome->commit.clear();
  outcome->branch.clear();
  outcome->time.clear();
  outcome->fileExists = false;
  outcome->fileText.clear();
  outcome->fileBytes = 0;
  outcome->fileBlob.clear();
  outcome->reason = causeLine.empty() ? line : causeLine + "\n" + line;
  outcome->fix = std::move(fix);
}

// Stages the page. While its new text waits beside it, from the text's own
// name: the commit then has the text take the page's name under the index
// lock, in its first round of flushes. A page that took its name without
// the lock could be renamed over by another host's text, read for staging
// and committed in between, leaving the page on disk other than the one
// committed. When the new text could not replace the page (a full disk),
// the page on disk is the old one, and what the index holds of it stays as
// it was; when it was not written at all, the page is staged as it is.
Status stagePage(PageCommit* page, const PagePlace& place, ContentFileReplacement* replacement) {
  if (replacement->waiting()) return page->stage(place, replacement);
  if (replacement->finish() == ContentFileWrite::NotReplaced) {
    return page->keepIndex(
        Status::Failure("not staged: the content file " + place.filePath + " was not replaced"));
  }
  return page->stage(place);
}

CommitSignature authorAt(const CommitInstant& instant) {
  return CommitSignature{kAuthorName, kAuthorEmail, static_cast<int64_t>(instant.seconds),
                         offsetMinutes(instant.local)};
}

// The page as it is on disk: its bytes, or none there. A failure when it
// cannot be read as a regular file (the write then fails on its own).
Status readDiskPage(const PagePlace& place, bool* exists, std::string* bytes) {
  *exists = false;
  if (!place.directory.valid()) return place.unreachable;
  int fd = fileSystem().open(place.directory.get(), place.name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT ? Status::OK() : systemFailure("open", place.filePath, errno);
  FileDescriptor file(fd);
  struct stat info;
  if (fileSystem().statOpen(fd, &info) != 0) return systemFailure("stat", place.filePath, errno);
  if (!S_ISREG(info.st_mode)) return Status::Failure(place.filePath + " is not a regular file");
  *exists = true;
  return readAll(fd, place.filePath, bytes);
}

// Logs a conflict and tells the outcome, with the file as it is on disk
// (its bytes, or none there) for the editor to show beside the page.
void reportConflict(std::string line, bool exists, std::string disk, PageOutcome* outcome) {
  Error.print(line);
  outcome->kind = PageOutcome::Kind::Conflict;
  outcome->reason = std::move(line);
  outcome->fix = kConflictFix;
  outcome->fileExists = exists;
  outcome->fileBlob = exists ? blobId(disk) : std::string();
  outcome->fileBytes = disk.size();
  disk.resize(std::min(disk.size(), kOutcomeFileTextBytes));
  outcome->fileText = std::move(disk);
}

bool checksDisk(const IncomingMessage& iMsg) {
  return wantsStatusReply(iMsg) && !iMsg.Overwrite && (iMsg.Newpage || !iMsg.Loadedblob.empty());
}

// The page's text against the file on disk, before anything is written:
// *text becomes the merge when the file changed meanwhile, and *expected
// what the file must still hold when the text takes its name. False for a
// conflict, told to the outcome and logged. The repository is opened here
// when the loaded text must be looked up in it (*opened then says how that
// went).
bool checkAgainstDisk(const IncomingMessage& iMsg, const PagePlace& place, PageCommit* page,
                      std::optional<Status>* opened, std::string* text, std::string_view* body,
                      ExpectedPage* expected, PageOutcome* outcome) {
  bool exists = false;
  std::string disk;
  if (!readDiskPage(place, &exists, &disk).ok()) return true;
  expected->check = true;
  expected->exists = exists;
  std::string why;
  std::string base;
  if (iMsg.Newpage) {
    if (!exists) return true;
    why = kCreatedReason;
  } else if (!exists) {
    why = kRemovedReason;
  } else if (blobId(disk) == iMsg.Loadedblob) {
    expected->bytes = std::move(disk);
    return true;
  } else {
    why = kOverlapReason;
    *opened = page->open(iMsg.Gitpath);
    Status found = (*opened)->ok() ? page->readBlob(iMsg.Loadedblob, &base) : **opened;
    if (!found.ok()) why = formatMessage(kBaseMissingFormat, {iMsg.Loadedblob, found});
  }
  bool clean = false;
  std::string merged;
  if (exists && (iMsg.Newpage || why == kOverlapReason)) {
    *text += *body;
    *body = {};
    Status tried = mergeFileText(base, *text, disk, &clean, &merged);
    if (!tried.ok()) why += " (the merge failed: " + tried.description() + ")";
  }
  if (clean) {
    Trace.printf(kMergedLine, iMsg.Filepath);
    *text = std::move(merged);
    expected->bytes = std::move(disk);
    outcome->merged = true;
    return true;
  }
  reportConflict(formatMessage(kConflictFormat, {iMsg.Filepath, why}), exists, std::move(disk),
                 outcome);
  return false;
}

// The outcome of a page whose file changed while it was being saved: a
// conflict, with the file as it is now.
void reportChangedMeanwhile(const PagePlace& place, PageOutcome* outcome) {
  bool exists = false;
  std::string disk;
  readDiskPage(place, &exists, &disk).ignore();
  reportConflict(formatMessage(kConflictFormat, {place.filePath, kChangedMeanwhileReason}), exists,
                 std::move(disk), outcome);
}

// What starting the page's new text found out besides the text itself.
struct NewTextStart {
  bool conflict = false;  // nothing written: told to the outcome and logged
  std::optional<Status> opened;  // the repository, when opened to look the loaded text up
  // The file's new text as far as the status reply shows it.
  std::string replyText, blob;
  size_t bytes = 0;
};

// Builds the page's new text and starts writing it beside the page, after
// the check against the file on disk that the message asks for.
ContentFileReplacement startNewText(const IncomingMessage& iMsg, const PagePlace& place,
                                    PageCommit* page, PageOutcome* outcome, NewTextStart* start) {
  // The front matter block; the body is written from the message itself,
  // so that a large page is never copied.
  std::string text;
  std::string_view body = iMsg.Hugocontent;
  Status refusal;
  bool built = iMsg.FrontmattertextSent
                   ? contentFileText(FrontMatterText{iMsg.Frontmatterformat, iMsg.Frontmattertext},
                                     {}, &text, &refusal)
                   : contentFileText(iMsg.Hugofrontmatter, {}, &text, &refusal);
  if (!built) return ContentFileReplacement(ContentFileWrite::Refused, refusal);
  ExpectedPage expected;
  if (checksDisk(iMsg) &&
      !checkAgainstDisk(iMsg, place, page, &start->opened, &text, &body, &expected, outcome)) {
    start->conflict = true;
    return ContentFileReplacement(ContentFileWrite::NotOpened);
  }
  ContentFileReplacement started = startContentText(text, place, std::move(expected), body);
  if (wantsStatusReply(iMsg)) {
    start->blob = blobId(text, body);
    start->bytes = text.size() + body.size();
    text.append(body.substr(0, kOutcomeFileTextBytes - std::min(text.size(), kOutcomeFileTextBytes)));
    text.resize(std::min(text.size(), kOutcomeFileTextBytes));
    start->replyText = std::move(text);
  }
  return started;
}

// What the steps of a page's commit came to.
struct PageSteps {
  Status opened;
  Status worktree;
  Status staged;
  bool locked = false;  // staging had the index lock
  Status committed;
  ContentFileWrite write = ContentFileWrite::NotOpened;
};

// Tells the outcome what became of the page, and logs why it is not in the
// history when it is not: the first failure in the page's way is the one
// the user must fix. True when the page is committed whole (no "not
// committed" line was needed).
bool reportPage(const std::string& filepath, const PagePlace& place, const PageSteps& steps,
                const ContentFileReplacement& replacement, const PageCommit& page,
                NewTextStart* start, PageOutcome* outcome) {
  const bool written = steps.write == ContentFileWrite::Written;
  outcome->written = written;
  bool committedWhole = false;
  if (!steps.worktree.ok()) {
    reportNotCommitted(outcome, filepath, kNotOpenedReason,
                       formatMessage(steps.opened.ok() ? kWorktreeFailed : kOpenFailed, {steps.worktree}),
                       fixFor(steps.worktree, steps.opened.ok() ? kWorktreeFix : kOpenFix));
  } else if (steps.write == ContentFileWrite::Refused) {
    // A refused page left nothing to stage, and gets no commit of its own.
    reportNotCommitted(outcome, filepath, kRefusedReason, replacement.failure().description(),
                       std::string(kFrontMatterFix));
    outcome->kind = PageOutcome::Kind::Refused;
  } else if (!steps.locked) {
    // Another process holds the index: committing now would commit an index
    // read without the lock, and could drop what that process is committing.
    reportNotCommitted(outcome, filepath, kNotLockedReason,
                       formatMessage(kAddFailed, {steps.staged}), fixFor(steps.staged, kStepFix));
  } else if (steps.write == ContentFileWrite::ChangedOnDisk) {
    // Told below, as a conflict.
  } else if (!written) {
    const Status& failure = replacement.failure();
    reportNotCommitted(outcome, filepath, kNotWrittenReason, failure.description(),
                       fixFor(failure, kNotWrittenFix));
  } else if (!steps.staged.ok()) {
    reportNotCommitted(outcome, filepath, kNotStagedReason, formatMessage(kAddFailed, {steps.staged}),
                       fixFor(steps.staged, page.mayCommit() ? kStepFix : kRepositoryStateFix));
  } else if (!steps.committed.ok()) {
    reportNotCommitted(outcome, filepath, kCommitReason, formatMessage(kCommitFailed, {steps.committed}),
                       fixFor(steps.committed, kStepFix));
  } else if (page.mayCommit()) {
    committedWhole = true;
    outcome->kind = PageOutcome::Kind::Committed;
    outcome->commit = page.commitId();
    outcome->branch = page.branchName();
    // The text the editor's next save starts from (the merge, when there
    // was one), and its blob, which the commit holds.
    outcome->fileExists = true;
    outcome->fileBlob = std::move(start->blob);
    outcome->fileBytes = start->bytes;
    outcome->fileText = std::move(start->replyText);
  }
  // Another writer changed the page while it was being saved.
  if (steps.write == ContentFileWrite::ChangedOnDisk) reportChangedMeanwhile(place, outcome);
  return committedWhole;
}

Status notWritten(const std::string& filepath) {
  return Status::Failure("the content file " + filepath + " was not written");
}

}  // namespace

std::string commitMessage(const CommitInstant& instant, bool merged) {
  std::string message = formatMessage(
      kMessageFormat, {formatTimeText(instant.local, instant.nanoseconds, instant.sinceStart)});
  if (merged) message += kMergedNote;
  return message;
}

CommitLeftovers::CommitLeftovers() = default;
CommitLeftovers::~CommitLeftovers() {
  finish();
  finishing_.join();
  // What a page leaves for git's own upkeep, once the reply is out; nothing
  // is lost when it cannot be done.
  if (page_ != nullptr && committed_) page_->foldPacks().ignore();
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

// The branch's flush goes first, while the hook starts; closing what the
// commit replaced then has the system remove the old files, which for the
// index of a large site takes milliseconds, and which must not reach the
// disk before the new names (the branch's among them) do. Nothing else
// touches the page or the files until the thread is joined. It removes no
// file itself (letGo()), so the signal handler's list is never changed from
// there. Without a thread, letting go waits for the end of the object.
void CommitLeftovers::startFinishing() {
  if (started_ || page_ == nullptr) return;
  started_ = true;
  bool threaded = finishing_.start([this] {
    Status flushed = page_->flushBranch();
    // A branch whose move may not last keeps its old file to the end.
    const bool lasts = flushed.ok();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      flushed_ = std::move(flushed);
    }
    flushDone_.notify_all();
    if (lasts) letGo();
  });
  if (!threaded) flushed_ = page_->flushBranch();
}

// The page's repository and the replaced files side by side: each close
// waits for the disk.
void CommitLeftovers::letGo() {
  SmallThread closing;
  if (!closing.start([this] { files_.clear(); })) files_.clear();
  page_->letGo();
  closing.join();
}

Status CommitLeftovers::branchFlushed() {
  std::unique_lock<std::mutex> hold(mutex_);
  flushDone_.wait(hold, [this] { return flushed_.has_value(); });
  return *flushed_;
}

void CommitLeftovers::finish() {
  if (finished_) return;
  finished_ = true;
  startFinishing();
  if (page_ == nullptr) return;
  Status flushed = branchFlushed();
  if (!flushed.ok() && committed_) {
    Error.printWhereSeen(formatMessage(kBranchNotFlushedFormat, {flushed, filepath_}));
  } else if (!flushed.ok()) {
    Error.printf(kCommitFailed, flushed);
  }
}

Status commitChangeToGit(IncomingMessage iMsg, const PagePlace& place,
                         CommitLeftovers* leftovers, PageOutcome* outcome) {
  CommitLeftovers ownLeftovers;
  if (leftovers == nullptr) leftovers = &ownLeftovers;
  PageOutcome ownOutcome;
  if (outcome == nullptr) outcome = &ownOutcome;
  auto page = std::make_unique<PageCommit>();
  // The page is written whatever becomes of the repository: it is the only
  // copy of the user's edit.
  NewTextStart start;
  ContentFileReplacement replacement = startNewText(iMsg, place, page.get(), outcome, &start);
  // The body is in the content file now (or will not be written): its
  // memory goes before the page is read back for staging.
  std::string().swap(iMsg.Hugocontent);
  if (start.conflict) {
    leftovers->keep(std::move(page), iMsg.Filepath, false);
    return notWritten(iMsg.Filepath);
  }

  PageSteps steps;
  steps.opened = start.opened ? *start.opened : page->open(iMsg.Gitpath);
  if (!steps.opened.ok()) Error.printf(kOpenFailed, steps.opened);
  steps.worktree = steps.opened.ok() ? page->worktree() : steps.opened;
  if (steps.opened.ok() && !steps.worktree.ok()) Error.printf(kWorktreeFailed, steps.worktree);
  const bool refused = !replacement.waiting() && replacement.finish() == ContentFileWrite::Refused;
  if (steps.worktree.ok() && !refused) {
    steps.staged = stagePage(page.get(), place, &replacement);
    if (!steps.staged.ok()) Error.printf(kAddFailed, steps.staged);
    steps.locked = page->indexLocked();
  }
  if (steps.locked && page->mayCommit()) {
    CommitInstant instant = currentCommitInstant();
    steps.committed = page->commit(authorAt(instant), commitMessage(instant, outcome->merged));
    if (!steps.committed.ok()) Error.printf(kCommitFailed, steps.committed);
    outcome->time = formatIsoTime(instant.local);
  }
  // A new text that no commit took along takes the page's name now: under
  // the index lock, when staging had it.
  steps.write = replacement.finish();
  Status released = page->releaseIndex();
  if (!released.ok()) Error.printf(kLockLeftFormat, released);

  bool committed = reportPage(iMsg.Filepath, place, steps, replacement, *page, &start, outcome);
  leftovers->keep(replacement.takeReplacedPage());
  leftovers->keep(std::move(page), iMsg.Filepath, committed);
  return steps.write == ContentFileWrite::Written ? Status::OK() : notWritten(iMsg.Filepath);
}

}  // namespace lindenmoor
