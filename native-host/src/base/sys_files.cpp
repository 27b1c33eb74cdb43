/*
 * Puts the calls of fileSystem() behind functions that report failure as a Status made of the
 * operation, the path and the system's reason. The opening functions build on each other:
 * openOwnRegularFile takes a descriptor from openFile and checks that descriptor rather than the
 * path. Flushing is layered too: syncPaths opens files in batches and hands them to syncFiles,
 * which flushes them on several threads. Removal walks a tree from descriptor to descriptor.
 */
#include "sys_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ascii.h"
#include "file_system.h"
#include "small_thread.h"

namespace lindenmoor {

// A second call finds -1 and returns 0. The number is dropped even when close(2) fails, because
// Linux has released it by then and another thread may already have been given it.
int FileDescriptor::close() {
  if (fd_ < 0) return 0;
  int result = ::close(fd_);
  fd_ = -1;
  return result;
}

std::string systemReason(int err) {
  return asciiLowerCase(std::strerror(err));
}

// err is passed by value, so the string work here cannot disturb it. With "open", "a/b" and ENOENT
// the text is "open a/b: no such file or directory".
Status systemFailure(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text += op;
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += systemReason(err);
  return Status::SystemFailure(err, std::move(text));
}

std::string modeText(mode_t mode) {
  char type = '?';
  if (S_ISFIFO(mode)) type = 'p';
  else if (S_ISCHR(mode)) type = 'c';
  else if (S_ISBLK(mode)) type = 'b';
  else if (S_ISSOCK(mode)) type = 's';
  else if (S_ISDIR(mode)) type = 'd';
  else if (S_ISLNK(mode)) type = 'l';
  else if (S_ISREG(mode)) type = '-';
  std::string text(1, type);
  const char* letters = "rwxrwxrwx";
  // The mask moves from the owner's read bit to the others' execute bit, so 0644 gives "rw-r--r--"
  // after the type letter.
  for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) ? letters[bit] : '-';
  // Position at holds an execute letter, which the special bit replaces: for a regular file 04755
  // gives "-rwsr-xr-x", while 04644, without execute, gives "-rwSr--r--".
  auto special = [&](size_t at, mode_t flag, char set, char setWithoutExec) {
    if (mode & flag) text[at] = text[at] == 'x' ? set : setWithoutExec;
  };
  special(3, S_ISUID, 's', 'S');
  special(6, S_ISGID, 's', 'S');
  special(9, S_ISVTX, 't', 'T');
  return text;
}

// A C string ends at its first NUL, so a path with one inside would reach the system cut short and
// name another file.
Status checkPath(std::string_view op, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return systemFailure(op, path, EINVAL);
  return Status::OK();
}

Status openFile(std::string_view path, int flags, mode_t mode, FileDescriptor* out) {
  Status checked = checkPath("open", path);
  if (!checked.ok()) return checked;
  std::string cpath(path);
  int fd;
  do {
    // O_CLOEXEC is set in the same call as the open, so that a program started by another thread
    // at that moment does not inherit the descriptor.
    fd = fileSystem().open(kCurrentDirectory, cpath.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemFailure("open", path, errno);
  *out = FileDescriptor(fd);
  return Status::OK();
}

Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    // A write may take only part of the data: when 4 of 10 bytes go out, the remaining 6 are left
    // for the next round.
    ssize_t n = fileSystem().write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemFailure("write", path, errno);
    }
    // Zero bytes taken sets no errno and would repeat for ever, so it is reported as EIO.
    if (n == 0) return systemFailure("write", path, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

Status syncFile(int fd, std::string_view path) {
  int result;
  do {
    result = fileSystem().flush(fd);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return systemFailure("fsync", path, errno);
  return Status::OK();
}

Status readAll(int fd, std::string_view path, std::string* out) {
  struct stat info;
  // The size only saves reallocations. The loop below reads until the end of the file, so one that
  // grows, or reports size 0, is still read whole. Content is appended to what out holds, and a
  // failure leaves the part already read there.
  if (fileSystem().statOpen(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    out->reserve(out->size() + static_cast<size_t>(info.st_size));
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = fileSystem().read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemFailure("read", path, errno);
    }
    if (n == 0) return Status::OK();
    out->append(chunk, static_cast<size_t>(n));
  }
}

Status readWholeFile(std::string_view path, std::string* out) {
  FileDescriptor fd;
  Status opened = openFile(path, O_RDONLY, 0, &fd);
  if (!opened.ok()) return opened;
  return readAll(fd.get(), path, out);
}

// Looks at the open descriptor, so the answer holds for the file that will be used even if its
// path is given to another one meanwhile.
Status checkOwnRegularFile(int fd, std::string_view op, std::string_view path) {
  struct stat info;
  if (fileSystem().statOpen(fd, &info) != 0) return systemFailure(op, path, errno);
  if (!S_ISREG(info.st_mode)) {
    return Status::Failure(std::string(op) + " " + std::string(path) + ": not a regular file");
  }
  if (info.st_uid != ::geteuid()) {
    return Status::Failure(std::string(op) + " " + std::string(path) +
                           ": file is owned by another user");
  }
  // A second name is a hard link someone may have planted to one of our own
  // files.
  if (info.st_nlink != 1) {
    return Status::Failure(std::string(op) + " " + std::string(path) +
                           ": file has more than one link");
  }
  return Status::OK();
}

Status restrictToOwner(int fd, std::string_view path) {
  struct stat info;
  if (fileSystem().statOpen(fd, &info) != 0) return systemFailure("stat", path, errno);
  // Only permissions of group and others lead to a change: 0644 becomes 0600, while 0600 is left
  // as it is.
  if ((info.st_mode & 077) == 0) return Status::OK();
  if (::fchmod(fd, info.st_mode & 07700) != 0) return systemFailure("chmod", path, errno);
  return Status::OK();
}

Status openOwnRegularFile(std::string_view path, int flags, mode_t mode, FileDescriptor* out) {
  FileDescriptor fd;
  // O_NOFOLLOW refuses a link as the last element of the path. O_NONBLOCK keeps the open of a FIFO
  // from waiting for its other end, so that the check below gets to refuse it.
  Status opened = openFile(path, flags | O_NOFOLLOW | O_NONBLOCK, mode, &fd);
  if (!opened.ok()) return opened;
  Status own = checkOwnRegularFile(fd.get(), "open", path);
  if (!own.ok()) return own;
  // mode counts only for a file made by this call; one that was there already keeps its own
  // permissions and has to be narrowed.
  if ((flags & O_CREAT) != 0) {
    Status restricted = restrictToOwner(fd.get(), path);
    if (!restricted.ok()) return restricted;
  }
  *out = std::move(fd);
  return Status::OK();
}

Status fileSize(int fd, std::string_view path, off_t* size) {
  struct stat info;
  if (fileSystem().statOpen(fd, &info) != 0) return systemFailure("stat", path, errno);
  *size = info.st_size;
  return Status::OK();
}

Status truncateFile(int fd, std::string_view path, off_t size) {
  if (fileSystem().truncate(fd, size) != 0) return systemFailure("truncate", path, errno);
  return Status::OK();
}

Status statPath(std::string_view path, struct stat* out) {
  Status checked = checkPath("stat", path);
  if (!checked.ok()) return checked;
  if (fileSystem().stat(kCurrentDirectory, std::string(path).c_str(), out, 0) != 0) {
    return systemFailure("stat", path, errno);
  }
  return Status::OK();
}

Status lstatPath(std::string_view path, struct stat* out) {
  Status checked = checkPath("lstat", path);
  if (!checked.ok()) return checked;
  const std::string p(path);
  if (fileSystem().stat(kCurrentDirectory, p.c_str(), out, AT_SYMLINK_NOFOLLOW) != 0) {
    return systemFailure("lstat", path, errno);
  }
  return Status::OK();
}

// fds and paths run in parallel: paths[i] names fds[i] in a failure.
Status syncFiles(const std::vector<int>& fds, const std::vector<std::string>& paths) {
  // One short-lived thread per further file; each only waits in fsync(2).
  // The system merges flushes that are pending at the same time, so the
  // batch costs about one flush. A file whose thread cannot be started is
  // left to the calling thread.
  std::vector<int> errors(fds.size(), 0);
  // Each call writes only its own element of errors, whose size is fixed beforehand, so no lock is
  // needed. The threads hold references to this lambda and to errors, so they must be joined
  // before the function returns.
  auto flushOne = [&fds, &errors](size_t i) {
    errors[i] = fileSystem().flush(fds[i]) == 0 ? 0 : errno;
  };
  std::vector<std::unique_ptr<SmallThread>> workers;
  workers.reserve(fds.size());
  for (size_t i = 1; i < fds.size(); ++i) {
    auto worker = std::make_unique<SmallThread>();
    // Stopping at the first failed start keeps file i with workers[i - 1]. With five files and the
    // third start failing, files 1 and 2 have threads and the caller flushes 0, 3 and 4.
    if (!worker->start([&flushOne, i] { flushOne(i); })) break;
    workers.push_back(std::move(worker));
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    bool onItsThread = i >= 1 && i <= workers.size();
    if (!onItsThread) flushOne(i);
  }
  for (auto& worker : workers) worker->join();
  // Read only after the joins. Every file has had its flush by now, and the failure with the
  // lowest index is the one returned.
  for (size_t i = 0; i < fds.size(); ++i) {
    if (errors[i] != 0) return systemFailure("fsync", paths[i], errors[i]);
  }
  return Status::OK();
}

Status syncPaths(const std::vector<std::string>& paths, const std::vector<int>& alreadyOpen,
                 const std::vector<std::string>& openNames) {
  // Limits the files opened here per round; those already open join the first round on top. With 2
  // open and 40 paths the rounds flush 18, 16 and 8.
  constexpr size_t kAtOnce = 16;
  size_t next = 0;
  std::vector<int> fds = alreadyOpen;
  std::vector<std::string> names = openNames;
  while (next < paths.size() || !fds.empty()) {
    // Owns the descriptors of this round. fds holds bare numbers, so this vector must outlive the
    // call of syncFiles.
    std::vector<FileDescriptor> open;
    while (next < paths.size() && open.size() < kAtOnce) {
      FileDescriptor fd;
      Status opened = openFile(paths[next], O_RDONLY, 0, &fd);
      if (!opened.ok()) {
        int err = opened.systemError();
        bool shortOfDescriptors = err == EMFILE || err == ENFILE;
        // next has not moved, so the same path is tried again after the flush. With nothing
        // collected a further round would change nothing, and the failure is returned.
        if (shortOfDescriptors && !fds.empty()) break;  // flush these, then go on
        return opened;
      }
      fds.push_back(fd.get());
      names.push_back(paths[next]);
      open.push_back(std::move(fd));
      ++next;
    }
    Status synced = syncFiles(fds, names);
    if (!synced.ok()) return synced;
    fds.clear();
    names.clear();
  }
  return Status::OK();
}

// Flushing a file does not make its name durable; entries created or renamed in a directory need a
// flush of the directory itself.
Status syncDirectory(std::string_view path) {
  FileDescriptor dir;
  Status opened = openFile(path, O_RDONLY | O_DIRECTORY, 0, &dir);
  if (!opened.ok()) return opened;
  return syncFile(dir.get(), path);
}

Status renamePath(std::string_view from, std::string_view to) {
  Status checked = checkPath("rename", from);
  if (checked.ok()) checked = checkPath("rename", to);
  if (!checked.ok()) return checked;
  if (fileSystem().rename(kCurrentDirectory, std::string(from).c_str(), kCurrentDirectory,
                          std::string(to).c_str()) != 0) {
    return systemFailure("rename", from, errno);
  }
  return Status::OK();
}

std::string randomSuffix() {
  uint64_t bits = 0;
  // GRND_NONBLOCK makes the call fail rather than wait when the random source is not ready yet, as
  // early in a boot.
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // Without the random source the time and the process id still keep
    // names of processes apart; O_EXCL catches the rest.
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    bits = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(now.tv_sec) ^
           (static_cast<uint64_t>(::getpid()) << 40);
  }
  std::string text(16, '0');
  // Takes four bits per digit, lowest first: bits of 0x12 give "21" and fourteen zeros.
  for (size_t i = 0; i < text.size(); ++i) text[i] = kHexDigits[(bits >> (4 * i)) & 15];
  return text;
}

Status makeDirectories(std::string_view path, mode_t mode) {
  Status checked = checkPath("mkdir", path);
  if (!checked.ok()) return checked;
  std::string p(path);
  // The whole path is tried first, so an existing parent costs one call. Only ENOENT leads
  // upwards: for "a/b/c" with just "a" present, the recursion makes "a/b" and then "a/b/c" is
  // tried again.
  if (fileSystem().makeDirectory(kCurrentDirectory, p.c_str(), mode) == 0 || errno == EEXIST)
    return Status::OK();
  if (errno != ENOENT) return systemFailure("mkdir", path, errno);
  size_t slash = p.find_last_of('/');
  // A bare name, or one directly below the root, has no parent left to make, which ends the
  // recursion.
  if (slash == std::string::npos || slash == 0) return systemFailure("mkdir", path, ENOENT);
  Status parent = makeDirectories(p.substr(0, slash), mode);
  if (!parent.ok()) return parent;
  // Another process may have made the directory since the first try, so EEXIST is success here
  // too.
  if (fileSystem().makeDirectory(kCurrentDirectory, p.c_str(), mode) == 0 || errno == EEXIST)
    return Status::OK();
  return systemFailure("mkdir", path, errno);
}

namespace {

// Removes the entry name of the directory parentFd (AT_FDCWD for a path)
// with everything below it. Every step is taken relative to the descriptor
// of the directory above and directories are opened without following a
// link, so an entry that someone swaps for a link meanwhile leads nowhere
// outside the tree. shownPath names the entry in failures.
Status removeEntry(int parentFd, const std::string& name, const std::string& shownPath) {
  // Unlinking comes first, without a look at the type: a link is removed itself, not its target,
  // and an entry already gone counts as removed.
  if (fileSystem().remove(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return Status::OK();
  const int unlinkError = errno;
  // Linux answers EISDIR for a directory and POSIX names EPERM; other errors would not be helped
  // by descending.
  if (unlinkError != EISDIR && unlinkError != EPERM) {
    return systemFailure("unlinkat", shownPath, unlinkError);
  }
  int dirFd =
      fileSystem().open(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (dirFd < 0) {
    if (errno == ENOENT) return Status::OK();
    // Not a directory after all: the unlink's own refusal is the reason.
    if (errno == ENOTDIR || errno == ELOOP) return systemFailure("unlinkat", shownPath, unlinkError);
    return systemFailure("open", shownPath, errno);
  }
  // On success the stream owns dirFd and closedir closes it; on failure it is still this
  // function's to close.
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dirFd);
    return systemFailure("open", shownPath, err);
  }
  Status result;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    Status removed = removeEntry(::dirfd(dir), std::string(child), shownPath + "/" + std::string(child));
    // The first failure is kept and the walk goes on, so as much as possible is removed.
    if (!removed.ok() && result.ok()) result = removed;
  }
  ::closedir(dir);
  // A child that stayed would make the directory's removal fail as not empty, hiding the real
  // reason.
  if (!result.ok()) return result;
  if (fileSystem().remove(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return systemFailure("unlinkat", shownPath, errno);
  }
  return Status::OK();
}

}  // namespace

Status removeAll(std::string_view path) {
  Status checked = checkPath("unlinkat", path);
  if (!checked.ok()) return checked;
  return removeEntry(AT_FDCWD, std::string(path), std::string(path));
}

}  // namespace lindenmoor
