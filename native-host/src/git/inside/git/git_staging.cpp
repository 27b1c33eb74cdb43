#include "git_staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "ascii.h"
#include "file_system.h"
#include "page_place.h"
#include "sys_files.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kNoGitMode = "no equivalent git mode for ";
constexpr std::string_view kInvalidPath = "invalid path: ";

// Refuses what names no file of the working tree: the root, a way out of
// it, an absolute path, and anything inside a ".git" directory.
Status checkStagedPath(std::string_view path) {
  if (path.empty() || path == ".") return Status::Failure(std::string(kEntryNotFound));
  if (path == ".." || path.starts_with("../")) return Status::Failure(std::string(kChrootBoundary));
  if (path.starts_with('/')) return Status::Failure(std::string(kEntryNotFound));
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view element = path.substr(start, end - start);
    if (isDotGit(element) || element == "." || element == "..") {
      return Status::Failure(std::string(kInvalidPath) + "'" + std::string(path) + "'");
    }
    start = end + 1;
  }
  return Status::OK();
}

uint32_t gitModeOf(mode_t mode) {
  if (S_ISLNK(mode)) return kModeLink;
  return (mode & S_IXUSR) ? kModeExecutable : kModeFile;
}

// Reads a regular file's bytes. The file is opened without following a link
// and without blocking, and refused if it is no longer a regular file, so a
// file swapped for a pipe meanwhile cannot stall the host.
Status readRegularFile(int directory, const std::string& name, const std::string& fullPath,
                       std::string* data, struct stat* info) {
  int fd =
      fileSystem().open(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return systemFailure("open", fullPath, errno);
  FileDescriptor file(fd);
  if (fileSystem().statOpen(file.get(), info) != 0) return systemFailure("stat", fullPath, errno);
  if (!S_ISREG(info->st_mode)) return Status::Failure(std::string(kNoGitMode) + modeText(info->st_mode));
  return readAll(file.get(), fullPath, data);
}

Status readLinkText(int directory, const std::string& name, const std::string& fullPath,
                    const struct stat& info, std::string* data) {
  data->resize(static_cast<size_t>(info.st_size) + 1);
  ssize_t n = fileSystem().readLink(directory, name.c_str(), data->data(), data->size());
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

StagedChange removalOf(const std::string& path) {
  StagedChange removal;
  removal.removal = true;
  removal.entry.path = path;
  return removal;
}

// Without the file's directory (one on the way is missing) the file is gone,
// unless the path says otherwise.
Status readWithoutDirectory(const StagedFile& file, std::vector<StagedChange>* changes) {
  Status checked = checkPath("lstat", file.fullPath);
  if (!checked.ok()) return checked;
  struct stat info;
  if (fileSystem().stat(kCurrentDirectory, file.fullPath.c_str(), &info, AT_SYMLINK_NOFOLLOW) ==
      0) {
    return Status::Failure("cannot reach " + file.fullPath + " through real directories");
  }
  if (errno != ENOENT && errno != ENOTDIR) return systemFailure("lstat", file.fullPath, errno);
  changes->push_back(removalOf(file.path));
  return Status::OK();
}

// Whether staging this file changes nothing: it is unchanged against its
// index entry while that entry differs from HEAD's version. An entry with
// extended flags (intent-to-add, skip-worktree) is replaced all the same.
bool leftAsStaged(git_repository* repo, const GitIndex& index, const IndexEntry& file) {
  std::optional<IndexEntry> current = index.find(file.path);
  if (!current || current->extendedFlags != 0 || current->mode != file.mode ||
      std::memcmp(current->oid, file.oid, sizeof file.oid) != 0) {
    return false;
  }
  git_oid oid;
  std::memcpy(oid.id, file.oid, sizeof file.oid);
  return !sameAsHead(repo, file.path, oid, file.mode);
}

// The mode git gives a file it stages where the file system lacks the
// executable bit or links: a file keeps the mode of the entry it updates (a
// link checked out as a plain file stays a link), and a new file is a plain
// one.
uint32_t keptMode(const GitIndex& index, const IndexEntry& file, const RepositorySettings& settings) {
  if (file.mode == kModeLink || (settings.fileMode && settings.symlinks)) return file.mode;
  std::optional<IndexEntry> current = index.find(file.path);
  uint32_t existing = current ? current->mode : 0;
  if (!settings.symlinks && existing == kModeLink) return kModeLink;
  if (!settings.fileMode) {
    return existing == kModeFile || existing == kModeExecutable ? existing : kModeFile;
  }
  return file.mode;
}

std::string sparseDirectoryOf(std::string_view entryPath) {
  return std::string(entryPath.substr(0, entryPath.size() - 1));
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Whether the index holds an entry below the directory.
bool holdsBelow(const GitIndex& index, std::string_view directory) {
  std::string prefix = std::string(directory) + "/";
  size_t i = index.lowerBound(prefix);
  return i < index.size() && index.pathAt(i).starts_with(prefix);
}

// The path as the index spells it. The entries are looked through once:
// for each leading directory the first entry below it (in the index's
// order) gives its spelling, and the first entry of the path itself gives
// the whole; a directory the index does not hold keeps the path's own.
std::string indexSpelling(const GitIndex& index, std::string_view path) {
  std::vector<size_t> ends;  // where each leading directory ends
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    ends.push_back(slash);
  }
  std::vector<std::string_view> directories(ends.size());
  for (size_t i = 0; i < index.size(); ++i) {
    std::string_view entry = index.pathAt(i);
    if (sameIgnoringCase(entry, path)) return std::string(entry);
    for (size_t level = 0; level < ends.size(); ++level) {
      size_t end = ends[level];
      if (!directories[level].empty()) continue;
      if (entry.size() <= end || entry[end] != '/') continue;
      if (sameIgnoringCase(entry.substr(0, end), path.substr(0, end))) {
        directories[level] = entry.substr(0, end);
      }
    }
  }
  // Each directory found gives the spelling of what lies between it and the
  // one found before it, as git copies it.
  std::string spelled(path);
  size_t start = 0;
  for (size_t level = 0; level < ends.size(); ++level) {
    if (directories[level].empty()) continue;
    spelled.replace(start, ends[level] - start, directories[level].substr(start));
    start = ends[level] + 1;
  }
  return spelled;
}

}  // namespace

std::string spellAsIndex(const GitIndex& index, std::string_view path) {
  if (index.contains(path)) return std::string(path);
  // Below a directory the index spells as the path does, only that
  // directory's entries can be the path's own.
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && holdsBelow(index, path.substr(0, slash))) {
    std::string_view directory = path.substr(0, slash + 1);
    for (size_t i = index.lowerBound(directory);
         i < index.size() && index.pathAt(i).starts_with(directory); ++i) {
      if (sameIgnoringCase(index.pathAt(i), path)) return std::string(index.pathAt(i));
    }
    return std::string(path);
  }
  return indexSpelling(index, path);
}

Status checkInnerRepositories(const GitIndex& index, const StagedFile& file,
                              std::string_view stagedPath, const std::string& workdir) {
  for (const std::string& directory : file.innerRepositories) {
    // The directory as the staged path spells it, which may be the index's.
    std::string_view tracked = stagedPath.substr(0, directory.size());
    if (holdsBelow(index, tracked)) continue;
    std::string inner = workdir + "/" + directory;
    std::string rest(stagedPath.substr(directory.size() + 1));
    return Status::Failure("'" + std::string(stagedPath) + "' is in '" + directory +
                           "', a repository of its own (" + directory +
                           "/.git) that is not a submodule of this one, where git stages nothing: "
                           "the page is written but neither staged nor committed; commit it there: "
                           "git -C " + inner + " add " + rest + " && git -C " + inner + " commit");
  }
  return Status::OK();
}

Status readStagedFile(LooseObjectBatch* objects, const StagedFile& file,
                      std::vector<StagedChange>* changes) {
  Status checked = checkStagedPath(file.path);
  if (!checked.ok()) return checked;
  if (file.directory < 0) return readWithoutDirectory(file, changes);

  struct stat info;
  if (fileSystem().stat(file.directory, file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return systemFailure("lstat", file.fullPath, errno);
    changes->push_back(removalOf(file.path));
    return Status::OK();
  }
  std::string data;
  Status read;
  if (S_ISLNK(info.st_mode)) {
    read = readLinkText(file.directory, file.name, file.fullPath, info, &data);
  } else if (S_ISREG(info.st_mode)) {
    read = readRegularFile(file.directory, file.name, file.fullPath, &data, &info);
  } else {
    read = Status::Failure(std::string(kNoGitMode) + modeText(info.st_mode));
  }
  if (!read.ok()) return read;

  git_oid oid;
  Status added = objects->add(GIT_OBJECT_BLOB, data, &oid);
  if (!added.ok()) return added;
  StagedChange addition;
  fillStatFields(info, &addition.entry);
  addition.entry.mode = gitModeOf(info.st_mode);
  std::memcpy(addition.entry.oid, oid.id, sizeof addition.entry.oid);
  addition.entry.path = file.path;
  changes->push_back(std::move(addition));
  return Status::OK();
}

Status checkStagedChanges(const GitIndex& index, const std::vector<StagedChange>& changes) {
  for (const StagedChange& change : changes) {
    const std::string& path = change.entry.path;
    size_t parent = index.parentEntry(path);
    if (parent == index.size()) continue;
    uint32_t mode = index.modeAt(parent);
    std::string_view name = index.pathAt(parent);
    if (mode == kModeGitlink) {
      return Status::Failure("Pathspec '" + path + "' is in submodule '" + std::string(name) + "'");
    }
    if (name.ends_with('/')) {
      std::string directory = sparseDirectoryOf(name);
      return Status::Failure("'" + path + "' is outside the sparse-checkout definition (directory '" +
                             directory + "' of the sparse index): run git sparse-checkout add " +
                             directory + ", then publish the page again");
    }
    if (mode != kModeFile && mode != kModeExecutable && mode != kModeLink) {
      return Status::Failure("'" + path + "' is below '" + std::string(name) +
                             "', which the index does not hold as a file");
    }
  }
  return Status::OK();
}

Status applyStagedChanges(git_repository* repo, const std::vector<StagedChange>& changes,
                          const RepositorySettings& settings, GitIndex* index, bool* changed) {
  *changed = false;
  for (const StagedChange& change : changes) {
    if (change.removal) {
      if (!index->remove(change.entry.path)) return Status::Failure(std::string(kEntryNotFound));
      *changed = true;
      continue;
    }
    IndexEntry entry = change.entry;
    entry.mode = keptMode(*index, entry, settings);
    if (!leftAsStaged(repo, *index, entry)) {
      index->add(std::move(entry));
      *changed = true;
    }
  }
  return Status::OK();
}

}  // namespace lindenmoor
