/*
 * Replaces a file through a sibling lock file. acquire() creates the lock, write() fills it,
 * closeForCommit() or flush() closes it early if wanted, and commit() puts it over the target. A
 * non-empty lockPath_ marks the lock file as this object's own: release(), which the destructor
 * also runs, unlinks only then.
 */
#include "git_lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace lindenmoor {

namespace {

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{2};

// "/r/index" gives "/r", "/index" gives "/", and a bare "index" gives ".", so the result can
// always be opened as a directory.
std::string directoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

LockFile::LockFile(LockFile&& other) noexcept
    : target_(std::move(other.target_)),
      lockPath_(std::move(other.lockPath_)),
      fd_(std::move(other.fd_)),
      unflushed_(other.unflushed_) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // The lock held here is given up first; once its path is overwritten, nothing could remove its
    // file.
    release();
    target_ = std::move(other.target_);
    lockPath_ = std::move(other.lockPath_);
    fd_ = std::move(other.fd_);
    unflushed_ = other.unflushed_;
  }
  return *this;
}

LockFile::~LockFile() { release(); }

Status LockFile::acquire(const std::string& target, std::chrono::milliseconds wait,
                         LockFile* out) {
  std::string lockPath = target + std::string(kLockSuffix);
  Status checked = checkPath("open", lockPath);
  if (!checked.ok()) return checked;
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = kFirstPause;
  for (;;) {
    // Created as git creates its files: the umask decides who may read them.
    int fd = ::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // An earlier lock of out is dropped only once the new one is held, so a failed acquire
      // leaves out as it was.
      out->release();
      out->target_ = target;
      out->lockPath_ = std::move(lockPath);
      out->fd_ = FileDescriptor(fd);
      return Status::OK();
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EEXIST) return systemFailure("open", lockPath, err);
    // Checked after a failed attempt, so even a wait of zero tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::Failure(systemFailure("open", lockPath, err).description() +
                             " (held by another git process; left in place)");
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 1 ms, 2 ms, 2 ms and so on.
    pause = std::min(pause * 2, kLongestPause);
  }
}

Status LockFile::write(std::string_view data) { return writeAll(fd_.get(), data, lockPath_); }

Status LockFile::closeForCommit() {
  if (!fd_.valid()) return Status::OK();
  ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint only
  unflushed_ = true;
  if (fd_.close() != 0) return systemFailure("close", lockPath_, errno);
  return Status::OK();
}

Status LockFile::flush() {
  if (!fd_.valid()) return Status::OK();
  Status result = syncFile(fd_.get(), lockPath_);
  // A failed sync is the error reported, even if the close fails too.
  if (fd_.close() != 0 && result.ok()) result = systemFailure("close", lockPath_, errno);
  return result;
}

Status LockFile::commit() {
  Status result = flush();
  // closeForCommit() gave up the descriptor, so the file is reopened to be synced. Renaming
  // unsynced bytes could leave a damaged target after a power cut.
  if (result.ok() && unflushed_) {
    FileDescriptor reopened;
    result = openFile(lockPath_, O_RDONLY, 0, &reopened);
    if (result.ok()) result = syncFile(reopened.get(), lockPath_);
  }
  if (result.ok()) result = renamePath(lockPath_, target_);
  if (!result.ok()) {
    release();
    return result;
  }
  // The lock is gone with the rename; a lock file of that name from now on
  // belongs to someone else.
  lockPath_.clear();
  std::string directory = directoryOf(target_);
  target_.clear();
  // The target is already replaced here, so a failure means only that the rename may not last.
  return syncDirectory(directory);
}

void LockFile::release() {
  if (lockPath_.empty()) return;
  fd_.close();
  ::unlink(lockPath_.c_str());
  lockPath_.clear();
  target_.clear();
}

}  // namespace lindenmoor
