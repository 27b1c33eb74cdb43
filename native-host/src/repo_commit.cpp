#include "repo_commit.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "content_file.h"
#include "git_head.h"
#include "git_index_file.h"
#include "git_library.h"
#include "git_lock_file.h"
#include "git_repository_open.h"
#include "git_staging.h"
#include "git_tree_writer.h"
#include "logging.h"
#include "sys_files.h"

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
constexpr std::string_view kIndexFile = "index";

// The index of one page's commit. The lock is held from before the index is
// read until the commit's reference has moved, so that hosts committing to
// one repository at once take turns, each on the other's result.
struct PageIndex {
  std::string path;
  LockFile lock;
  GitIndex index;
  bool readable = false;  // read by the host's own reader
  bool changed = false;   // the lock file holds the new index
};

// Reads the index file; a repository without one has an empty index.
Status readIndexFile(const std::string& path, std::string* bytes) {
  FileDescriptor fd;
  Status opened = openFile(path, O_RDONLY, 0, &fd);
  if (!opened.ok()) return errno == ENOENT ? Status::OK() : opened;
  return readAll(fd.get(), path, bytes);
}

// Step 5: read the staged path from the working tree, then lock the index,
// apply the changes and write the new index into the lock file. On failure
// the index stays as it was read. A message without a content file (a body
// that was no JSON at all) names no page: its empty path would otherwise
// stage the whole working tree.
Status stageIntoIndex(const OpenedRepository& repository, const std::string& filepath,
                      const std::string& stagedPath, PageIndex* page) {
  git_repository* repo = repository.repo.get();
  std::vector<StagedChange> changes;
  Status read = filepath.empty() ? Status::Failure(std::string(kEntryNotFound))
                                 : readStagedPath(repo, repository.workdir, stagedPath, &changes);

  page->path = repository.gitdir + std::string(kIndexFile);
  Status locked = LockFile::acquire(page->path, kLockWait, &page->lock);
  std::string bytes;
  Status loaded = readIndexFile(page->path, &bytes);
  if (loaded.ok() && !bytes.empty()) loaded = page->index.parse(bytes);
  page->readable = loaded.ok();
  if (!locked.ok()) return locked;
  if (!loaded.ok()) return loaded;
  if (!read.ok()) return read;

  bool changed = false;
  Status staged = applyStagedChanges(repo, changes, &page->index, &changed);
  if (staged.ok() && changed) staged = page->lock.write(page->index.serialize());
  // The lock file alone holds the lock; its descriptor is not needed for the commit.
  if (staged.ok() && changed) staged = page->lock.flush();
  if (!staged.ok()) {
    page->index = GitIndex();
    if (!bytes.empty()) page->index.parse(bytes);
    return staged;
  }
  page->changed = changed;
  return Status::OK();
}

// The tree of the index as it stands. An index the host's reader refuses
// (another version) is still read by libgit2 for the tree, so the commit
// holds what the index holds.
Status writeTree(const OpenedRepository& repository, const PageIndex& page, git_oid* tree) {
  git_repository* repo = repository.repo.get();
  if (page.readable) {
    git_odb* odb = nullptr;
    int rc = git_repository_odb(&odb, repo);
    if (rc != 0) return libgit2Failure(rc);
    GitOdbPtr holder(odb);
    return writeIndexTree(odb, page.index, tree);
  }
  git_index* index = nullptr;
  int rc = git_index_open(&index, page.path.c_str());
  if (rc != 0) return libgit2Failure(rc);
  GitIndexPtr holder(index);
  rc = git_index_write_tree_to(tree, index, repo);
  if (rc != 0) return libgit2Failure(rc);
  return Status::OK();
}

// Step 7: the commit object from the index, then HEAD's branch moved to it.
Status commitIndex(const OpenedRepository& repository, const PageIndex& page,
                   const CommitInstant& instant) {
  git_repository* repo = repository.repo.get();
  HeadState head;
  Status resolved = resolveHead(repo, &head);
  if (!resolved.ok()) return resolved;
  git_oid treeId;
  Status built = writeTree(repository, page, &treeId);
  if (!built.ok()) return built;

  git_tree* tree = nullptr;
  int rc = git_tree_lookup(&tree, repo, &treeId);
  if (rc != 0) return libgit2Failure(rc);
  GitTreePtr treeHolder(tree);
  git_commit* parent = nullptr;
  if (head.hasParent) {
    rc = git_commit_lookup(&parent, repo, &head.parent);
    if (rc != 0) return libgit2Failure(rc);
  }
  GitCommitPtr parentHolder(parent);
  git_signature* signature = nullptr;
  rc = git_signature_new(&signature, kAuthorName, kAuthorEmail, instant.seconds,
                         offsetMinutes(instant.local));
  if (rc != 0) return libgit2Failure(rc);
  GitSignaturePtr signatureHolder(signature);

  std::string message = commitMessage(instant);
  const git_commit* parents[] = {parent};
  // The object is written by hand: git_commit_create reports success even
  // when the object could not be written (a full disk, a read-only objects
  // directory), and the branch would then be moved to a commit that is not
  // there.
  git_buf text = GIT_BUF_INIT;
  rc = git_commit_create_buffer(&text, repo, signature, signature, nullptr, message.c_str(), tree,
                                head.hasParent ? 1 : 0, parents);
  if (rc != 0) return libgit2Failure(rc);
  GitBufPtr textHolder(&text);
  git_odb* odb = nullptr;
  rc = git_repository_odb(&odb, repo);
  if (rc != 0) return libgit2Failure(rc);
  GitOdbPtr odbHolder(odb);
  git_oid commitId;
  rc = git_odb_write(&commitId, odb, text.ptr, text.size, GIT_OBJECT_COMMIT);
  if (rc != 0) return libgit2Failure(rc);
  return moveHead(repository, head, commitId);
}

}  // namespace

std::string commitMessage(const CommitInstant& instant) {
  return formatMessage(kMessageFormat,
                       {formatTimeText(instant.local, instant.nanoseconds, instant.sinceStart)});
}

void commitChangeToGit(IncomingMessage iMsg) {
  OpenedRepository repository;
  Status opened = openRepository(iMsg.Gitpath, &repository);
  if (!opened.ok()) Error.printf(kOpenFailed, opened);
  bool hasWorktree = opened.ok() && !repository.bare;
  if (opened.ok() && repository.bare) Error.printf(kWorktreeFailed, kBareRepository);
  std::string stagedPath = stagedPathFor(iMsg.Gitpath, iMsg.Filepath);

  // The page is written whatever became of the repository: it is the only
  // copy of the user's edit.
  writeContentFile(iMsg.Hugofrontmatter, iMsg.Hugocontent, iMsg.Filepath);
  if (!hasWorktree) return;

  PageIndex page;
  Status staged = stageIntoIndex(repository, iMsg.Filepath, stagedPath, &page);
  if (!staged.ok()) Error.printf(kAddFailed, staged);
  CommitInstant instant = currentCommitInstant();
  Status committed = commitIndex(repository, page, instant);
  if (!committed.ok()) Error.printf(kCommitFailed, committed);
  if (page.changed) {
    Status placed = page.lock.commit();
    if (!placed.ok()) Error.printf(kAddFailed, placed);
  }
}

}  // namespace lindenmoor
