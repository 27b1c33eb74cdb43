#include "repo_commit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "content_file.h"
#include "git_head.h"
#include "git_index_file.h"
#include "git_library.h"
#include "git_loose_objects.h"
#include "git_lock_file.h"
#include "git_racy_entries.h"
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
constexpr std::string_view kObjectsDirectory = "objects";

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

// Reads the index file and the time it was written; a repository without
// one has an empty index.
Status readIndexFile(const std::string& path, std::string* bytes, struct timespec* written) {
  FileDescriptor fd;
  Status opened = openFile(path, O_RDONLY, 0, &fd);
  if (!opened.ok()) return errno == ENOENT ? Status::OK() : opened;
  struct stat info;
  if (::fstat(fd.get(), &info) == 0) *written = info.st_mtim;
  return readAll(fd.get(), path, bytes);
}

// The paths the changes stage (not those they remove).
std::vector<std::string_view> stagedPaths(const std::vector<StagedChange>& changes) {
  std::vector<std::string_view> paths;
  for (const StagedChange& change : changes) {
    if (!change.removal) paths.push_back(change.entry.path);
  }
  return paths;
}

// Why the page's path must not be staged, or OK. A message without a content
// file (a body that was no JSON at all) names no page: its empty path would
// otherwise stage the whole working tree. A content file cut short (a full
// disk) must not replace the page's last good version in the index.
Status stagingRefusal(const std::string& filepath, ContentFileWrite write) {
  if (filepath.empty()) return Status::Failure(std::string(kEntryNotFound));
  if (write == ContentFileWrite::CutShort) {
    return Status::Failure("not staged: the content file " + filepath + " was cut short");
  }
  return Status::OK();
}

// Step 5: read the staged path from the working tree (unless it is refused),
// then lock the index, apply the changes and write the new index into the
// lock file. On failure the index stays as it was read.
Status stageIntoIndex(const OpenedRepository& repository, const Status& refusal,
                      const std::string& stagedPath, PageIndex* page) {
  git_repository* repo = repository.repo.get();
  std::vector<StagedChange> changes;
  Status read =
      refusal.ok() ? readStagedPath(repo, repository.workdir, stagedPath, &changes) : refusal;

  page->path = repository.gitdir + std::string(kIndexFile);
  Status locked = LockFile::acquire(page->path, kLockWait, &page->lock);
  std::string bytes;
  struct timespec indexWritten = {};
  Status loaded = readIndexFile(page->path, &bytes, &indexWritten);
  if (loaded.ok() && !bytes.empty()) loaded = page->index.parse(std::move(bytes));
  page->readable = loaded.ok();
  if (!locked.ok()) return locked;
  if (!loaded.ok()) return loaded;
  if (!read.ok()) return read;

  bool changed = false;
  Status staged = applyStagedChanges(repo, changes, &page->index, &changed);
  if (staged.ok() && changed) {
    smudgeRacyEntries(repository.workdir, indexWritten, stagedPaths(changes), &page->index);
    page->index.serialize([&staged, page](std::string_view piece) {
      if (staged.ok()) staged = page->lock.write(piece);
    });
  }
  // The lock file alone holds the lock; its descriptor is not needed for the
  // commit, and its bytes make their way to the disk meanwhile.
  if (staged.ok() && changed) staged = page->lock.closeForCommit();
  if (!staged.ok()) {
    page->index.discardChanges();
    return staged;
  }
  page->changed = changed;
  return Status::OK();
}

// The tree of the index as it stands; only the trees that differ from
// base (the parent's tree, or null) are added to objects. An index the
// host's reader refuses (another version) is still read by libgit2 for the
// tree, so the commit holds what the index holds.
Status writeTree(const OpenedRepository& repository, const PageIndex& page, const git_oid* base,
                 git_odb* odb, LooseObjectBatch* objects, git_oid* tree) {
  git_repository* repo = repository.repo.get();
  if (page.readable) {
    const GitIndex& index = page.index;
    std::vector<TreeSourceEntry> entries(index.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i] = TreeSourceEntry{index.pathAt(i), index.modeAt(i), index.stageAt(i), index.oidAt(i)};
    }
    return writeIndexTrees(odb, objects, entries, base, tree);
  }
  git_index* index = nullptr;
  int rc = git_index_open(&index, page.path.c_str());
  if (rc != 0) return libgit2Failure(rc);
  GitIndexPtr holder(index);
  rc = git_index_write_tree_to(tree, index, repo);
  if (rc != 0) return libgit2Failure(rc);
  return Status::OK();
}

std::string hexOf(const git_oid& id) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &id);
  return text;
}

// "Name <e-mail> seconds +hhmm", the author's and the committer's text.
std::string signatureText(const CommitInstant& instant) {
  int offset = offsetMinutes(instant.local);
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                std::abs(offset) % 60);
  return std::string(kAuthorName) + " <" + kAuthorEmail + "> " +
         std::to_string(static_cast<long long>(instant.seconds)) + " " + zone;
}

// The commit object as git writes it: tree, parent when there is one, the
// same signature as author and committer, an empty line, the message as it
// is (no line feed added).
std::string commitObjectText(const git_oid& tree, const git_oid* parent,
                             const CommitInstant& instant) {
  std::string signature = signatureText(instant);
  std::string text = "tree " + hexOf(tree) + "\n";
  if (parent != nullptr) text += "parent " + hexOf(*parent) + "\n";
  text += "author " + signature + "\n";
  text += "committer " + signature + "\n\n";
  text += commitMessage(instant);
  return text;
}

// Step 7: the commit object from the index, then HEAD's branch moved to it.
Status commitIndex(const OpenedRepository& repository, const PageIndex& page,
                   const CommitInstant& instant) {
  git_repository* repo = repository.repo.get();
  HeadState head;
  Status resolved = resolveHead(repo, &head);
  if (!resolved.ok()) return resolved;
  git_commit* parent = nullptr;
  if (head.hasParent) {
    int rc = git_commit_lookup(&parent, repo, &head.parent);
    if (rc != 0) return libgit2Failure(rc);
  }
  GitCommitPtr parentHolder(parent);
  git_odb* odb = nullptr;
  int rc = git_repository_odb(&odb, repo);
  if (rc != 0) return libgit2Failure(rc);
  GitOdbPtr odbHolder(odb);
  // The trees and the commit reach the disk together, before the branch
  // moves to them.
  LooseObjectBatch objects(odb, repository.commondir + std::string(kObjectsDirectory));
  git_oid treeId;
  Status built = writeTree(repository, page, parent ? git_commit_tree_id(parent) : nullptr, odb,
                           &objects, &treeId);
  if (!built.ok()) return built;

  std::string text = commitObjectText(treeId, head.hasParent ? &head.parent : nullptr, instant);
  git_oid commitId;
  Status added = objects.add(GIT_OBJECT_COMMIT, text, &commitId);
  if (added.ok()) added = objects.write();
  if (!added.ok()) return added;
  return moveHead(repository, head, commitId);
}

}  // namespace

std::string commitMessage(const CommitInstant& instant) {
  return formatMessage(kMessageFormat,
                       {formatTimeText(instant.local, instant.nanoseconds, instant.sinceStart)});
}

Status commitChangeToGit(IncomingMessage iMsg) {
  OpenedRepository repository;
  Status opened = openRepository(iMsg.Gitpath, &repository);
  if (!opened.ok()) Error.printf(kOpenFailed, opened);
  bool hasWorktree = opened.ok() && !repository.bare;
  if (opened.ok() && repository.bare) Error.printf(kWorktreeFailed, kBareRepository);
  std::string stagedPath = stagedPathFor(iMsg.Gitpath, iMsg.Filepath);

  // The page is written whatever became of the repository: it is the only
  // copy of the user's edit.
  ContentFileWrite write = writeContentFile(iMsg.Hugofrontmatter, iMsg.Hugocontent, iMsg.Filepath);
  Status written = write == ContentFileWrite::Written
                       ? Status::OK()
                       : Status::Failure("the content file " + iMsg.Filepath + " was not written");
  if (!hasWorktree) return written;

  PageIndex page;
  Status staged = stageIntoIndex(repository, stagingRefusal(iMsg.Filepath, write), stagedPath, &page);
  if (!staged.ok()) Error.printf(kAddFailed, staged);
  CommitInstant instant = currentCommitInstant();
  Status committed = commitIndex(repository, page, instant);
  if (!committed.ok()) Error.printf(kCommitFailed, committed);
  if (page.changed) {
    Status placed = page.lock.commit();
    if (!placed.ok()) Error.printf(kAddFailed, placed);
  }
  return written;
}

}  // namespace lindenmoor
