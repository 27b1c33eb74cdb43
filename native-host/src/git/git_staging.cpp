#include "git_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "ascii.h"
#include "paths.h"
#include "sys_files.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kNoGitMode = "no equivalent git mode for ";
constexpr std::string_view kInvalidPath = "invalid path: ";
constexpr std::string_view kBeyondLink = " is beyond a symbolic link";
constexpr std::string_view kDotGit = ".git";

bool isDotGit(std::string_view name) {
  if (name.size() != kDotGit.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (asciiLower(name[i]) != kDotGit[i]) return false;
  }
  return true;
}

bool isRoot(std::string_view path) { return path.empty() || path == "."; }

// Refuses what the working tree cannot hold: a way out of it, an absolute
// path, and anything inside a ".git" directory.
Status checkStagedPath(std::string_view path) {
  if (path == ".." || path.starts_with("../")) return Status::Failure(std::string(kChrootBoundary));
  if (path.starts_with('/')) return Status::Failure(std::string(kEntryNotFound));
  if (isRoot(path)) return Status::OK();
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    if (isDotGit(path.substr(start, end - start))) {
      return Status::Failure(std::string(kInvalidPath) + "'" + std::string(path) + "'");
    }
    start = end + 1;
  }
  return Status::OK();
}

// Refuses a path whose parent directories include a symbolic link: what
// lies behind it is not part of the working tree.
Status checkParents(const std::string& workdir, std::string_view path) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    std::string parent = workdir + "/" + std::string(path.substr(0, slash));
    struct stat info;
    if (::lstat(parent.c_str(), &info) != 0) return Status::OK();  // missing below here
    if (S_ISLNK(info.st_mode)) {
      // Appended piece by piece: "'" + std::string + ... sets off a false
      // -Wrestrict in GCC 12 at -O3.
      std::string message = "'";
      message.append(path).append("'").append(kBeyondLink);
      return Status::Failure(std::move(message));
    }
  }
  return Status::OK();
}

uint32_t gitModeOf(mode_t mode) {
  if (S_ISLNK(mode)) return kModeLink;
  return (mode & S_IXUSR) ? kModeExecutable : kModeFile;
}

// Reads a regular file's bytes. The file is opened without following a link
// and without blocking, and refused if it is no longer a regular file, so a
// file swapped for a pipe between lstat and open cannot stall the host.
Status readRegularFile(const std::string& fullPath, std::string* data, struct stat* info) {
  FileDescriptor fd;
  Status opened = openFile(fullPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd);
  if (!opened.ok()) return opened;
  if (::fstat(fd.get(), info) != 0) return systemFailure("stat", fullPath, errno);
  if (!S_ISREG(info->st_mode)) return Status::Failure(std::string(kNoGitMode) + modeText(info->st_mode));
  return readAll(fd.get(), fullPath, data);
}

Status readLinkText(const std::string& fullPath, const struct stat& info, std::string* data) {
  data->resize(static_cast<size_t>(info.st_size) + 1);
  ssize_t n = ::readlink(fullPath.c_str(), data->data(), data->size());
  if (n < 0) return systemFailure("readlink", fullPath, errno);
  if (static_cast<size_t>(n) >= data->size()) return systemFailure("readlink", fullPath, ENAMETOOLONG);
  data->resize(static_cast<size_t>(n));
  return Status::OK();
}

// Whether HEAD's tree holds path with exactly this object and mode.
bool sameAsHead(git_repository* repo, const std::string& path, const git_oid& oid, uint32_t mode) {
  git_oid headOid;
  if (git_reference_name_to_id(&headOid, repo, "HEAD") != 0) return false;
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo, &headOid) != 0) return false;
  GitCommitPtr commitHolder(commit);
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, commit) != 0) return false;
  GitTreePtr treeHolder(tree);
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree, path.c_str()) != 0) return false;
  GitTreeEntryPtr entryHolder(entry);
  return git_oid_equal(git_tree_entry_id(entry), &oid) &&
         static_cast<uint32_t>(git_tree_entry_filemode(entry)) == mode;
}

// Reads the working tree below one staged path into the changes staging
// makes; no index is involved, so this runs before the index is locked.
class TreeReader {
 public:
  TreeReader(LooseObjectBatch* objects, const std::string& workdir,
             std::vector<StagedChange>* changes)
      : objects_(objects), workdir_(workdir), changes_(changes) {}

  Status read(const std::string& path);

 private:
  std::string fullPath(const std::string& path) const {
    return isRoot(path) ? workdir_ : workdir_ + "/" + path;
  }
  Status readDirectory(const std::string& path, const std::string& full);
  Status readFile(const std::string& path, const std::string& full, const struct stat& info);

  LooseObjectBatch* objects_;
  const std::string& workdir_;
  std::vector<StagedChange>* changes_;
};

Status TreeReader::read(const std::string& path) {
  std::string full = fullPath(path);
  Status checked = checkPath("lstat", full);
  if (!checked.ok()) return checked;
  struct stat info;
  if (::lstat(full.c_str(), &info) != 0) {
    int err = errno;
    if (err != ENOENT && err != ENOTDIR) return systemFailure("lstat", full, err);
    StagedChange removal;
    removal.removal = true;
    removal.entry.path = path;
    changes_->push_back(std::move(removal));
    return Status::OK();
  }
  if (S_ISDIR(info.st_mode)) return readDirectory(path, full);
  return readFile(path, full, info);
}

// Every file below, in name order and depth first; ".git" is never entered.
Status TreeReader::readDirectory(const std::string& path, const std::string& full) {
  int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return systemFailure("open", full, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return systemFailure("open", full, err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && !isDotGit(name)) names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return systemFailure("readdir", full, err);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Status read = this->read(isRoot(path) ? name : path + "/" + name);
    if (!read.ok()) return read;
  }
  return Status::OK();
}

Status TreeReader::readFile(const std::string& path, const std::string& full,
                            const struct stat& linkInfo) {
  std::string data;
  struct stat info = linkInfo;
  Status read;
  if (S_ISLNK(linkInfo.st_mode)) {
    read = readLinkText(full, linkInfo, &data);
  } else if (S_ISREG(linkInfo.st_mode)) {
    read = readRegularFile(full, &data, &info);
  } else {
    read = Status::Failure(std::string(kNoGitMode) + modeText(linkInfo.st_mode));
  }
  if (!read.ok()) return read;

  git_oid oid;
  Status added = objects_->add(GIT_OBJECT_BLOB, data, &oid);
  if (!added.ok()) return added;
  StagedChange addition;
  fillStatFields(info, &addition.entry);
  addition.entry.mode = gitModeOf(info.st_mode);
  std::memcpy(addition.entry.oid, oid.id, sizeof addition.entry.oid);
  addition.entry.path = path;
  changes_->push_back(std::move(addition));
  return Status::OK();
}

// Whether staging this file changes nothing: it is unchanged against its
// index entry while that entry differs from HEAD's version.
bool leftAsStaged(git_repository* repo, const GitIndex& index, const IndexEntry& file) {
  std::optional<IndexEntry> current = index.find(file.path);
  if (!current || current->mode != file.mode ||
      std::memcmp(current->oid, file.oid, sizeof file.oid) != 0) {
    return false;
  }
  git_oid oid;
  std::memcpy(oid.id, file.oid, sizeof file.oid);
  return !sameAsHead(repo, file.path, oid, file.mode);
}

}  // namespace

std::string stagedPathFor(std::string_view gitpath, std::string_view filepath) {
  while (gitpath.size() > 1 && gitpath.ends_with('/')) gitpath.remove_suffix(1);
  std::string_view rest = filepath;
  if (!gitpath.empty()) {
    std::string prefix(gitpath);
    if (prefix != "/") prefix += '/';
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  if (rest.empty()) return "";
  return cleanPath(rest);
}

Status readStagedPath(LooseObjectBatch* objects, const std::string& workdir,
                      const std::string& stagedPath, std::vector<StagedChange>* changes) {
  Status checked = checkStagedPath(stagedPath);
  if (!checked.ok()) return checked;
  checked = checkParents(workdir, stagedPath);
  if (!checked.ok()) return checked;
  TreeReader reader(objects, workdir, changes);
  return reader.read(isRoot(stagedPath) ? std::string() : stagedPath);
}

Status applyStagedChanges(git_repository* repo, const std::vector<StagedChange>& changes,
                          GitIndex* index, bool* changed) {
  *changed = false;
  for (const StagedChange& change : changes) {
    if (change.removal) {
      if (!index->remove(change.entry.path)) return Status::Failure(std::string(kEntryNotFound));
      *changed = true;
    } else if (!leftAsStaged(repo, *index, change.entry)) {
      index->add(change.entry);
      *changed = true;
    }
  }
  return Status::OK();
}

}  // namespace lindenmoor
