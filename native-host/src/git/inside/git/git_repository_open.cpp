#include "git_repository_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file_system.h"
#include "paths.h"
#include "sys_files.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kDotGit = ".git";
constexpr std::string_view kGitdirPrefix = "gitdir: ";
constexpr std::string_view kHead = "HEAD";
constexpr std::string_view kCommondir = "commondir";
constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The repository directory named by a ".git" file. It is opened without
// blocking and read only when it is a regular file, so a pipe planted as
// ".git" cannot stall the host.
Status readGitdirFile(const std::string& dotGit, const std::string& workdir, std::string* out) {
  FileDescriptor fd;
  Status opened = openFile(dotGit, O_RDONLY | O_NONBLOCK, 0, &fd);
  if (!opened.ok()) return opened;
  struct stat info;
  if (fileSystem().statOpen(fd.get(), &info) != 0) return systemFailure("stat", dotGit, errno);
  if (!S_ISREG(info.st_mode)) return Status::Failure(std::string(kNoGitdirPrefix));
  std::string text;
  Status read = readAll(fd.get(), dotGit, &text);
  if (!read.ok()) return read;
  if (!std::string_view(text).starts_with(kGitdirPrefix)) {
    return Status::Failure(std::string(kNoGitdirPrefix));
  }
  std::string_view rest = std::string_view(text).substr(kGitdirPrefix.size());
  rest = trimmed(rest.substr(0, rest.find('\n')));
  *out = rest.starts_with('/') ? std::string(rest) : joinPath({workdir, rest});
  return Status::OK();
}

// Finds the repository directory of workdir and whether it is bare.
Status locateRepositoryDirectory(const std::string& workdir, std::string* gitdir, bool* bare) {
  struct stat info;
  Status found = statPath(workdir, &info);
  if (found.isNotFound()) return Status::Failure(std::string(kRepositoryMissing));
  if (!found.ok()) return found;
  std::string dotGit = joinPath({workdir, kDotGit});
  found = statPath(dotGit, &info);
  if (!found.ok()) {
    if (!found.isNotFound()) return found;
    *bare = true;
    *gitdir = workdir;
    return Status::OK();
  }
  *bare = false;
  if (S_ISDIR(info.st_mode)) {
    *gitdir = dotGit;
    return Status::OK();
  }
  return readGitdirFile(dotGit, workdir, gitdir);
}

Status checkHead(const std::string& gitdir) {
  struct stat info;
  std::string head = joinPath({gitdir, kHead});
  Status found = statPath(head, &info);
  if (found.isNotFound() || found.systemError() == ENOTDIR) {
    return Status::Failure(std::string(kRepositoryMissing));
  }
  return found;
}

// Where a linked working tree's repository directory keeps the shared
// objects, references and config: its "commondir" file, relative to it.
std::string commonDirectory(const std::string& gitdir) {
  std::string text;
  FileDescriptor fd;
  if (!openFile(joinPath({gitdir, kCommondir}), O_RDONLY | O_NONBLOCK, 0, &fd).ok()) return gitdir;
  struct stat info;
  if (fileSystem().statOpen(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !readAll(fd.get(), gitdir, &text).ok()) {
    return gitdir;
  }
  std::string_view named = trimmed(std::string_view(text).substr(0, text.find('\n')));
  if (named.empty()) return gitdir;
  return named.starts_with('/') ? cleanPath(named) : joinPath({gitdir, named});
}

}  // namespace

Status openRepository(std::string_view gitpath, OpenedRepository* out) {
  prepareLibgit2();
  std::string workdir = absolutePath(gitpath);
  std::string gitdir;
  bool bare = false;
  Status located = locateRepositoryDirectory(workdir, &gitdir, &bare);
  if (!located.ok()) return located;
  Status head = checkHead(gitdir);
  if (!head.ok()) return head;
  Status format = checkRepositoryFormat(commonDirectory(gitdir));
  if (!format.ok()) return format;

  unsigned int flags = GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_NO_DOTGIT;
  if (bare) flags |= GIT_REPOSITORY_OPEN_BARE;
  git_repository* repo = nullptr;
  int rc = git_repository_open_ext(&repo, gitdir.c_str(), flags, nullptr);
  if (rc == GIT_ENOTFOUND) return Status::Failure(std::string(kRepositoryMissing));
  if (rc != 0) return libgit2Failure(rc);
  GitRepositoryPtr opened(repo);
  // The working tree is the directory that was opened, whatever core.bare
  // or core.worktree say. libgit2 1.5 leaks its path text when it is asked
  // for the working tree it already has, so it is only asked for a change.
  const char* current = git_repository_workdir(repo);
  if (!bare && (current == nullptr || current != workdir + "/")) {
    rc = git_repository_set_workdir(repo, workdir.c_str(), 0);
    if (rc != 0) return libgit2Failure(rc);
  }
  out->repo = std::move(opened);
  out->bare = bare;
  out->workdir = bare ? std::string() : workdir;
  out->gitdir = git_repository_path(repo);
  out->commondir = git_repository_commondir(repo);
  return readRepositorySettings(repo, &out->settings);
}

}  // namespace lindenmoor
