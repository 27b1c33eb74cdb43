#include "git_lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "file_system.h"
#include "held_paths.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kReplacementSuffix = ".lock.new";
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{2};

std::string directoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Nobody can tell from the file who made it: a git command at work, another
// host, or a process that ended without removing it (killed, or the
// machine went down), which leaves it there for good.
Status lockInTheWay(const std::string& lockPath, const std::string& alsoThere) {
  return Status::SystemFailure(
      EEXIST, systemFailure("open", lockPath, EEXIST).description() +
      " (another git command may be using the repository, or a process that ended left the "
      "lock behind: when no git command is running there, remove " +
      lockPath + (alsoThere.empty() ? "" : " and " + alsoThere + ", which is there too") + ")");
}

LockFile::LockFile(LockFile&& other) noexcept { *this = std::move(other); }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    target_ = std::exchange(other.target_, {});
    lockPath_ = std::exchange(other.lockPath_, {});
    replacementPath_ = std::exchange(other.replacementPath_, {});
    fd_ = std::move(other.fd_);
    lockPlace_ = std::exchange(other.lockPlace_, -1);
    replacementPlace_ = std::exchange(other.replacementPlace_, -1);
    replacedTarget_ = std::move(other.replacedTarget_);
  }
  return *this;
}

LockFile::~LockFile() { release(); }

Status LockFile::acquire(const std::string& target, std::chrono::milliseconds wait,
                         LockFile* out) {
  std::string lockPath = target + std::string(kLockSuffix);
  Status checked = checkPath("open", lockPath);
  if (!checked.ok()) return checked;
  out->release();
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = kFirstPause;
  for (;;) {
    int fd, err;
    {
      // The lock and its place on the held list come together.
      HeldPathGuard guard;
      // Created as git creates its files: the umask decides who may read them.
      fd = fileSystem().open(kCurrentDirectory, lockPath.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      err = errno;
      if (fd >= 0) out->lockPlace_ = holdPath(lockPath);
      // A lock is never held without its place on the list.
      if (fd >= 0 && out->lockPlace_ < 0) {
        fileSystem().remove(kCurrentDirectory, lockPath.c_str(), 0);
        ::close(fd);
        return systemFailure("open", lockPath, ENOMEM);
      }
    }
    if (fd >= 0) {
      out->target_ = target;
      out->lockPath_ = std::move(lockPath);
      out->fd_ = FileDescriptor(fd);
      return Status::OK();
    }
    if (err == EINTR) continue;
    if (err != EEXIST) return systemFailure("open", lockPath, err);
    if (std::chrono::steady_clock::now() >= deadline) return lockInTheWay(lockPath);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

Status LockFile::write(std::string_view data) { return writeAll(fd_.get(), data, contentPath()); }

void LockFile::startWriteback() {
  if (fd_.valid()) ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status LockFile::closeForCommit() {
  if (!fd_.valid()) return Status::OK();
  ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint only
  if (fd_.close() != 0) return systemFailure("close", contentPath(), errno);
  return Status::OK();
}

Status LockFile::flush() {
  if (!fd_.valid()) return Status::OK();
  Status result = syncFile(fd_.get(), contentPath());
  if (fd_.close() != 0 && result.ok()) result = systemFailure("close", contentPath(), errno);
  return result;
}

// The file written, flushed, put in place, and its directory flushed: a
// DurableBatch of its own.
Status LockFile::placeAlone() {
  fd_.close();
  DurableBatch batch;
  batch.addFile(contentPath());
  batch.addPlacement(this);
  Status placed = batch.flush();
  if (placed.ok()) placed = batch.flush();
  return placed;
}

Status LockFile::renameOverTarget(std::string* path, int* place, FileDescriptor* replaced) {
  if (replaced != nullptr) {
    // A target that is not there (a new branch) or cannot be opened is just
    // removed by the rename.
    openFile(target_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, replaced).ignore();
  }
  // Once renamed, a file of that name belongs to someone else (the next
  // holder of the lock): the handler must not find it on the list any more.
  HeldPathGuard guard;
  Status renamed = renamePath(*path, target_);
  if (renamed.ok()) {
    forgetPath(*place);
    *place = -1;
    path->clear();
  }
  return renamed;
}

Status LockFile::commit() {
  Status committed = placeAlone();
  release();
  return committed;
}

Status LockFile::place(DurableBatch* batch) {
  fd_.close();
  const bool replacement = !replacementPath_.empty();
  Status renamed = replacement ? renameOverTarget(&replacementPath_, &replacementPlace_)
                               : renameOverTarget(&lockPath_, &lockPlace_, &replacedTarget_);
  if (!replacement) release();
  if (renamed.ok()) batch->addDirectory(directoryOf(target_));
  return renamed;
}

void LockFile::abandon(const Status&) {}

Status LockFile::beginReplacement() {
  if (!held()) return Status::Failure("open " + target_ + std::string(kReplacementSuffix) +
                                      ": the lock is not held");
  fd_.close();
  std::string path = target_ + std::string(kReplacementSuffix);
  FileDescriptor fd;
  Status opened;
  {
    HeldPathGuard guard;
    // Only the lock's holder writes this name: one left by a holder that
    // was killed is written over.
    opened = openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666, &fd);
    if (opened.ok()) replacementPlace_ = holdPath(path);
    if (opened.ok() && replacementPlace_ < 0) {
      fileSystem().remove(kCurrentDirectory, path.c_str(), 0);
      fd.close();
      opened = systemFailure("open", path, ENOMEM);
    }
    if (opened.ok()) replacementPath_ = std::move(path);
  }
  if (!opened.ok()) return opened;
  fd_ = std::move(fd);
  return Status::OK();
}

Status LockFile::placeReplacement() {
  if (replacementPath_.empty()) {
    return Status::Failure("rename " + target_ + ": no replacement was begun");
  }
  return placeAlone();
}

Status LockFile::unlock() {
  fd_.close();
  int err = 0;
  std::string lockPath = lockPath_;
  {
    HeldPathGuard guard;
    // The replacement first: once the lock is gone, the name is the next
    // holder's.
    dropReplacement();
    if (!lockPath.empty() && fileSystem().remove(kCurrentDirectory, lockPath.c_str(), 0) != 0 &&
        errno != ENOENT)
      err = errno;
    forgetPath(lockPlace_);
    lockPlace_ = -1;
    lockPath_.clear();
  }
  if (err != 0) return systemFailure("unlink", lockPath, err);
  return Status::OK();
}

void LockFile::dropReplacement() {
  if (replacementPath_.empty()) return;
  fileSystem().remove(kCurrentDirectory, replacementPath_.c_str(), 0);
  forgetPath(replacementPlace_);
  replacementPlace_ = -1;
  replacementPath_.clear();
}

void LockFile::release() {
  fd_.close();
  if (lockPath_.empty() && replacementPath_.empty()) return;
  HeldPathGuard guard;
  dropReplacement();
  if (!lockPath_.empty()) {
    fileSystem().remove(kCurrentDirectory, lockPath_.c_str(), 0);
    forgetPath(lockPlace_);
    lockPlace_ = -1;
    lockPath_.clear();
  }
}

}  // namespace lindenmoor
