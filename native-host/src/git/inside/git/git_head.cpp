#include "git_head.h"

#include <sys/stat.h>

#include <vector>

#include "git_lock_file.h"
#include "git_object_hash.h"
#include "git_shared_permissions.h"
#include "sys_files.h"

namespace lindenmoor {

namespace {

constexpr const char* kHead = "HEAD";
constexpr std::string_view kBranchPrefix = "refs/";
constexpr int kMaxSymbolicDepth = 5;  // git's limit on chains of symbolic references

// What the reference holds now, read afresh under its lock.
Status currentTarget(git_repository* repo, const HeadState& head, bool* exists, git_oid* target) {
  git_reference* ref = nullptr;
  int rc = git_reference_lookup(&ref, repo, head.detached ? kHead : head.branch.c_str());
  if (rc == GIT_ENOTFOUND) {
    *exists = false;
    return Status::OK();
  }
  if (rc != 0) return libgit2Failure(rc);
  GitReferencePtr holder(ref);
  if (git_reference_type(ref) != GIT_REFERENCE_DIRECT) {
    return Status::Failure("reference '" + std::string(git_reference_name(ref)) +
                           "' is no longer a direct reference");
  }
  *exists = true;
  git_oid_cpy(target, git_reference_target(ref));
  return Status::OK();
}

// The compare half of compare-and-swap: another process may have moved the
// reference since the commit's parent was read.
Status checkUnmoved(git_repository* repo, const HeadState& head) {
  bool exists = false;
  git_oid target;
  Status read = currentTarget(repo, head, &exists, &target);
  if (!read.ok()) return read;
  std::string name = head.detached ? kHead : head.branch;
  if (!head.hasParent && exists) {
    return Status::Failure("cannot lock ref '" + name + "': reference already exists");
  }
  if (head.hasParent && !exists) {
    return Status::Failure("cannot lock ref '" + name + "': unable to resolve reference");
  }
  if (head.hasParent && !git_oid_equal(&target, &head.parent)) {
    return Status::Failure("cannot lock ref '" + name + "': is at " + objectIdHex(target.id) +
                           " but expected " + objectIdHex(head.parent.id));
  }
  return Status::OK();
}

}  // namespace

Status resolveHead(git_repository* repo, HeadState* out) {
  git_reference* ref = nullptr;
  int rc = git_reference_lookup(&ref, repo, kHead);
  if (rc != 0) return libgit2Failure(rc);
  GitReferencePtr holder(ref);
  if (git_reference_type(ref) == GIT_REFERENCE_DIRECT) {
    out->detached = true;
    out->hasParent = true;
    git_oid_cpy(&out->parent, git_reference_target(ref));
    return Status::OK();
  }
  out->detached = false;
  out->branch = git_reference_symbolic_target(ref);
  // A branch may itself name another (an alias such as master for main):
  // the commit moves the branch at the end of the chain, as git's does.
  for (int depth = 0;; ++depth) {
    int valid = 0;
    if (git_reference_name_is_valid(&valid, out->branch.c_str()) != 0 || !valid ||
        !std::string_view(out->branch).starts_with(kBranchPrefix)) {
      return Status::Failure("HEAD names '" + out->branch + "', which is not a branch");
    }
    git_reference* link = nullptr;
    rc = git_reference_lookup(&link, repo, out->branch.c_str());
    if (rc == GIT_ENOTFOUND) {
      out->hasParent = false;  // an unborn branch
      return Status::OK();
    }
    if (rc != 0) return libgit2Failure(rc);
    GitReferencePtr linkHolder(link);
    if (git_reference_type(link) == GIT_REFERENCE_DIRECT) {
      out->hasParent = true;
      git_oid_cpy(&out->parent, git_reference_target(link));
      return Status::OK();
    }
    if (depth == kMaxSymbolicDepth) {
      return Status::Failure("reference '" + out->branch + "' is a symbolic reference too deep");
    }
    out->branch = git_reference_symbolic_target(link);
  }
}

std::string headReferenceFile(const OpenedRepository& repository, const HeadState& head) {
  // Branches live in the common directory, shared by every working tree;
  // a detached HEAD belongs to its own working tree.
  return head.detached ? repository.gitdir + kHead : repository.commondir + head.branch;
}

Status prepareHeadMove(const OpenedRepository& repository, const HeadState& head,
                       const git_oid& commit, LockFile* lock) {
  std::string file = headReferenceFile(repository, head);
  std::string directory = file.substr(0, file.find_last_of('/'));
  // The directories made for a new branch (refs/heads/drafts/...) get the
  // shared repository's permissions, as git gives them.
  std::vector<std::string> missing;
  struct stat info;
  for (std::string d = directory; !d.empty() && lstatPath(d, &info).isNotFound();
       d = d.substr(0, d.find_last_of('/'))) {
    missing.push_back(d);
  }
  Status made = makeDirectories(directory, 0755);
  for (auto d = missing.rbegin(); made.ok() && d != missing.rend(); ++d) {
    made = adjustSharedPermissions(*d, repository.settings.sharedRepository);
  }
  if (!made.ok()) return made;
  Status locked = LockFile::acquire(file, kLockWait, lock);
  if (locked.ok()) locked = adjustSharedPermissions(file + ".lock", repository.settings.sharedRepository);
  if (!locked.ok()) return locked;
  Status unmoved = checkUnmoved(repository.repo.get(), head);
  if (!unmoved.ok()) return unmoved;
  Status written = lock->write(objectIdHex(commit.id) + "\n");
  if (!written.ok()) return written;
  return lock->closeForCommit();
}

}  // namespace lindenmoor
