#include "page_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ascii.h"
#include "file_system.h"
#include "paths.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kDotGit = ".git";
constexpr std::string_view kDotGitHead = ".git/HEAD";
constexpr std::string_view kGitdirPrefix = "gitdir: ";
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) elements.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

bool hasDotGitElement(std::string_view path) {
  for (std::string_view element : elementsOf(path)) {
    if (isDotGit(element)) return true;
  }
  return false;
}

const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a regular file";
  return "a file of unknown kind";
}

// The working tree: a directory holding a ".git" entry. A directory without
// one is a bare repository (the repository directory itself) or no
// repository at all; neither is a place for pages.
Status openWorkingTree(const std::string& workdir, FileDescriptor* out) {
  FileDescriptor dir;
  Status opened = openFile(workdir, O_RDONLY | O_DIRECTORY, 0, &dir);
  if (!opened.ok()) return Status::Failure("its working tree cannot be opened: " + opened.description());
  struct stat info;
  if (fileSystem().stat(dir.get(), kDotGit.data(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return Status::Failure(workdir + " is not the working tree of a repository (it holds no .git)");
    }
    return Status::Failure("its working tree cannot be examined: " +
                           systemFailure("stat", workdir + "/.git", errno).description());
  }
  *out = std::move(dir);
  return Status::OK();
}

// Opens the directory element of the directory *dir in its place (shown is
// its path). A link or a file on the way is refused; a missing directory, or
// one that cannot be opened, makes the place unreachable, as opening the
// file by its path would have failed.
Status enterDirectory(std::string_view element, const std::string& shown, FileDescriptor* dir,
                      PagePlace* place) {
  std::string name(element);
  int fd = fileSystem().open(dir->get(), name.c_str(), kDirectoryFlags, 0);
  if (fd >= 0) {
    *dir = FileDescriptor(fd);
    return Status::OK();
  }
  const int err = errno;
  struct stat info;
  if ((err == ELOOP || err == ENOTDIR) &&
      fileSystem().stat(dir->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return Status::Failure("the way to it passes " + shown + ", which is " + kindOf(info.st_mode) +
                           ", not a directory");
  }
  place->unreachable = systemFailure("open", place->filePath, err);
  dir->reset();
  return Status::OK();
}

// Whether the directory holds a repository of its own, as git tells a
// nested repository: a ".git" directory with a HEAD, or a ".git" file that
// begins as a link to a repository directory does.
bool holdsRepository(int dir) {
  struct stat info;
  if (fileSystem().stat(dir, kDotGit.data(), &info, 0) != 0) return false;
  if (S_ISDIR(info.st_mode)) return fileSystem().stat(dir, kDotGitHead.data(), &info, 0) == 0;
  if (!S_ISREG(info.st_mode)) return false;
  int fd = fileSystem().open(dir, kDotGit.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return false;
  FileDescriptor file(fd);
  char start[kGitdirPrefix.size()];
  return fileSystem().read(file.get(), start, sizeof start) == static_cast<ssize_t>(sizeof start) &&
         std::string_view(start, sizeof start) == kGitdirPrefix;
}

}  // namespace

Status findPagePlace(std::string_view gitpath, std::string_view filepath, PagePlace* out) {
  if (gitpath.find('\0') != std::string_view::npos || filepath.find('\0') != std::string_view::npos) {
    return Status::Failure("a path holds a NUL byte");
  }
  const std::string workdir = absolutePath(gitpath);
  const std::string file = absolutePath(filepath);
  if (!workdir.starts_with('/') || !file.starts_with('/')) {
    return Status::Failure("the host's working directory cannot be found");
  }
  if (hasDotGitElement(workdir)) {
    return Status::Failure("its working tree " + workdir + " lies inside a .git directory");
  }
  if (file == workdir) return Status::Failure("it is the working tree itself");
  // "page.md/" names a directory; cleaning alone would make it a file.
  std::string_view last = filepath.substr(filepath.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") {
    return Status::Failure("it names a directory (its last element is \"" + std::string(last) + "\")");
  }
  const std::string prefix = workdir == "/" ? workdir : workdir + "/";
  if (!file.starts_with(prefix)) {
    return Status::Failure("it lies outside the working tree " + workdir);
  }
  const std::string staged = file.substr(prefix.size());
  if (hasDotGitElement(staged)) {
    return Status::Failure("it lies inside a .git directory, which belongs to the repository");
  }

  FileDescriptor dir;
  Status tree = openWorkingTree(workdir, &dir);
  if (!tree.ok()) return tree;
  PagePlace place;
  place.workdir = workdir;
  place.stagedPath = staged;
  place.filePath = file;
  std::vector<std::string_view> elements = elementsOf(staged);
  place.name = std::string(elements.back());
  elements.pop_back();
  std::string shown = workdir == "/" ? "" : workdir;
  for (std::string_view element : elements) {
    shown += "/";
    shown += element;
    Status entered = enterDirectory(element, shown, &dir, &place);
    if (!entered.ok()) return entered;
    if (!dir.valid()) break;
    if (holdsRepository(dir.get())) {
      // The elements lie in staged: the directory is staged up to its end.
      size_t end = static_cast<size_t>(element.data() + element.size() - staged.data());
      place.innerRepositories.push_back(staged.substr(0, end));
    }
  }
  if (dir.valid()) {
    struct stat info;
    if (fileSystem().stat(dir.get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(info.st_mode)) {
        return Status::Failure(std::string("it is ") + kindOf(info.st_mode) + ", not a regular file");
      }
    } else if (errno != ENOENT) {
      place.unreachable = systemFailure("stat", file, errno);
      dir.reset();
    }
  }
  place.directory = std::move(dir);
  *out = std::move(place);
  return Status::OK();
}

}  // namespace lindenmoor
