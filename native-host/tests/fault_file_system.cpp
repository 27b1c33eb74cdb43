/*
 * Passes file calls on to the real file system while recording each by name, can make a chosen
 * call fail, and can take back what a power cut would lose. Each operation goes through admit()
 * first; those that change names or sizes leave a note of how to undo it, and flush() drops the
 * notes that a file or directory no longer needs once it is flushed. dropUnflushed() plays the
 * rest backwards. arm() restarts the count of calls but keeps the notes. Calls and notes change
 * under mutex_, which is free while a call is passed on.
 */
#include "fault_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace lindenmoor {

namespace {

FileSystem& real() { return systemFileSystem(); }

// Removes the directory entry with everything below it (system calls only:
// the fault file system may be the process's while it forgets).
void removeTree(int directory, const char* leaf) {
  // unlinkat without AT_REMOVEDIR fails on a directory, which is how the code below is reached; a
  // name already gone counts as removed.
  if (::unlinkat(directory, leaf, 0) == 0 || errno == ENOENT) return;
  int fd = ::openat(directory, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listed = ::fdopendir(fd);
  if (listed == nullptr) {
    ::close(fd);
    return;
  }
  while (struct dirent* entry = ::readdir(listed)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") removeTree(fd, entry->d_name);
  }
  ::closedir(listed);
  ::unlinkat(directory, leaf, AT_REMOVEDIR);
}

}  // namespace

// backups has to lie on the same file system as the files under test, since the copies are hard
// links, which cannot cross to another.
FaultFileSystem::FaultFileSystem(const std::string& backups) : backups_(backups) {}

// n counts calls from 1, starting anew here. Fault::Error strikes that one call with err;
// Fault::PowerCut strikes it and those that follow with EIO, until the next arm() or
// dropUnflushed(). An n that is not reached, such as 0, records calls and strikes none.
void FaultFileSystem::arm(int n, Fault fault, int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  armedAt_ = n;
  fault_ = fault;
  error_ = err;
  dead_ = false;
  struck_ = false;
}

void FaultFileSystem::before(int n, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  actionAt_ = n;
  action_ = std::move(action);
}

std::vector<std::string> FaultFileSystem::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool FaultFileSystem::struck() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return struck_;
}

bool FaultFileSystem::admit(const char* name) {
  std::function<void()> action;
  int number;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(name);
    number = static_cast<int>(calls_.size());
    // Taken out under the lock but run without it: the action may make file calls of its own,
    // which come back through admit() and would wait for mutex_ forever. The number is fixed
    // first, so those calls get later ones.
    if (action_ && number == actionAt_) action = std::move(action_);
  }
  if (action) action();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!dead_ && fault_ != Fault::None && number == armedAt_) {
    struck_ = true;
    if (fault_ == Fault::Error) {
      errno = error_;
      return false;
    }
    dead_ = true;
  }
  if (dead_) {
    errno = EIO;
    return false;
  }
  return true;
}

// Keeps the parent directory open rather than its path, so the change can be undone even if the
// parent is renamed later. "a" splits into "." and "a", "/a" into "/" and "a", "x/y" into "x" and
// "y".
bool FaultFileSystem::nameOf(int directory, const char* path, Name* out) {
  std::string_view whole = path;
  size_t slash = whole.find_last_of('/');
  std::string parent = slash == std::string_view::npos ? "."
                       : slash == 0                    ? "/"
                                                       : std::string(whole.substr(0, slash));
  out->leaf = slash == std::string_view::npos ? std::string(whole)
                                              : std::string(whole.substr(slash + 1));
  int fd = ::openat(directory, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  out->directory = std::make_shared<FileDescriptor>(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) return false;
  out->directoryInode = info.st_ino;
  return true;
}

// A hard link keeps the file's inode alive after its name is replaced or removed. An empty result
// means there is no copy: no file at the name, a directory, or a link that failed.
std::string FaultFileSystem::keepCopy(const Name& name) {
  struct stat info;
  if (::fstatat(name.directory->get(), name.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISDIR(info.st_mode)) {
    return std::string();
  }
  // An earlier file system's copies may be there already: their numbers are
  // passed over, or the file would have no copy to come back from.
  for (;;) {
    std::string copy = backups_ + "/" + std::to_string(++backupCount_);
    if (::linkat(name.directory->get(), name.leaf.c_str(), AT_FDCWD, copy.c_str(), 0) == 0) {
      return copy;
    }
    if (errno != EEXIST) return std::string();
  }
}

void FaultFileSystem::noteWrite(int fd, off_t sizeBefore) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The first size since the last flush is the one to keep: a flushed file of 10 bytes grown to 15
  // and then 20 goes back to 10.
  if (unflushed_.count(info.st_ino) != 0) return;
  Unflushed& entry = unflushed_[info.st_ino];
  // A duplicate, since the caller may close its own descriptor before dropUnflushed() needs the
  // file.
  entry.file = FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  entry.flushedSize = sizeBefore;
}

int FaultFileSystem::open(int directory, const char* path, int flags, mode_t mode) {
  if (!admit("open")) return -1;
  struct stat before;
  // Asked before the call, as afterwards a file just made looks like one that was there.
  bool existed = ::fstatat(directory, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
  int fd = real().open(directory, path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT) != 0 && !existed) {
    NameChange change{NameChange::Kind::Created, {}, {}, {}};
    if (nameOf(directory, path, &change.at)) {
      std::lock_guard<std::mutex> lock(mutex_);
      changes_.push_back(std::move(change));
    }
  }
  // O_TRUNC changes the size without a write(), so the old size is noted here.
  if (fd >= 0 && (flags & O_TRUNC) != 0 && existed && S_ISREG(before.st_mode)) {
    noteWrite(fd, before.st_size);
  }
  return fd;
}

ssize_t FaultFileSystem::read(int fd, void* buffer, size_t size) {
  if (!admit("read")) return -1;
  return real().read(fd, buffer, size);
}

ssize_t FaultFileSystem::write(int fd, const void* data, size_t size) {
  if (!admit("write")) return -1;
  struct stat before;
  off_t sizeBefore = ::fstat(fd, &before) == 0 ? before.st_size : 0;
  ssize_t n = real().write(fd, data, size);
  if (n > 0) noteWrite(fd, sizeBefore);
  return n;
}

int FaultFileSystem::flush(int fd) {
  if (!admit("flush")) return -1;
  int rc = real().flush(fd);
  struct stat info;
  if (rc != 0 || ::fstat(fd, &info) != 0) return rc;
  std::lock_guard<std::mutex> lock(mutex_);
  if (S_ISDIR(info.st_mode)) {
    // A rename between two directories is settled by flushing the one that holds the new name.
    std::erase_if(changes_, [&](const NameChange& c) { return c.at.directoryInode == info.st_ino; });
  } else {
    unflushed_.erase(info.st_ino);
  }
  return rc;
}

int FaultFileSystem::rename(int fromDirectory, const char* from, int toDirectory, const char* to) {
  if (!admit("rename")) return -1;
  NameChange change{NameChange::Kind::Renamed, {}, {}, {}};
  bool named = nameOf(fromDirectory, from, &change.from) && nameOf(toDirectory, to, &change.at);
  if (named) change.backup = keepCopy(change.at);
  int rc = real().rename(fromDirectory, from, toDirectory, to);
  if (rc == 0 && named) {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back(std::move(change));
  }
  return rc;
}

int FaultFileSystem::renameNoReplace(int fromDirectory, const char* from, int toDirectory,
                                     const char* to) {
  if (!admit("rename")) return -1;
  NameChange change{NameChange::Kind::Renamed, {}, {}, {}};
  // No copy is kept, because this rename succeeds only where nothing holds the new name.
  bool named = nameOf(fromDirectory, from, &change.from) && nameOf(toDirectory, to, &change.at);
  int rc = real().renameNoReplace(fromDirectory, from, toDirectory, to);
  if (rc == 0 && named) {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back(std::move(change));
  }
  return rc;
}

ssize_t FaultFileSystem::readLink(int directory, const char* path, char* buffer, size_t size) {
  if (!admit("readlink")) return -1;
  return real().readLink(directory, path, buffer, size);
}

int FaultFileSystem::link(int fromDirectory, const char* from, int toDirectory, const char* to) {
  if (!admit("link")) return -1;
  int rc = real().link(fromDirectory, from, toDirectory, to);
  NameChange change{NameChange::Kind::Created, {}, {}, {}};
  if (rc == 0 && nameOf(toDirectory, to, &change.at)) {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back(std::move(change));
  }
  return rc;
}

int FaultFileSystem::remove(int directory, const char* path, int flags) {
  if (!admit("remove")) return -1;
  bool isDirectory = (flags & AT_REMOVEDIR) != 0;
  NameChange change{isDirectory ? NameChange::Kind::RemovedDirectory : NameChange::Kind::Removed,
                    {}, {}, {}};
  bool named = nameOf(directory, path, &change.at);
  if (named && !isDirectory) change.backup = keepCopy(change.at);
  int rc = real().remove(directory, path, flags);
  if (rc == 0 && named) {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back(std::move(change));
  }
  return rc;
}

int FaultFileSystem::makeDirectory(int directory, const char* path, mode_t mode) {
  if (!admit("mkdir")) return -1;
  int rc = real().makeDirectory(directory, path, mode);
  NameChange change{NameChange::Kind::CreatedDirectory, {}, {}, {}};
  if (rc == 0 && nameOf(directory, path, &change.at)) {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back(std::move(change));
  }
  return rc;
}

int FaultFileSystem::stat(int directory, const char* path, struct stat* out, int flags) {
  if (!admit("stat")) return -1;
  return real().stat(directory, path, out, flags);
}

int FaultFileSystem::statOpen(int fd, struct stat* out) {
  if (!admit("fstat")) return -1;
  return real().statOpen(fd, out);
}

int FaultFileSystem::truncate(int fd, off_t size) {
  if (!admit("truncate")) return -1;
  struct stat before;
  off_t sizeBefore = ::fstat(fd, &before) == 0 ? before.st_size : 0;
  int rc = real().truncate(fd, size);
  if (rc == 0) noteWrite(fd, sizeBefore);
  return rc;
}

int FaultFileSystem::touch(int directory, const char* path) {
  if (!admit("touch")) return -1;
  return real().touch(directory, path);
}

void FaultFileSystem::dropUnflushed() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [inode, file] : unflushed_) {
    if (::ftruncate(file.file.get(), file.flushedSize) != 0) continue;  // a copy cannot be made smaller
  }
  unflushed_.clear();
  // Newest first: with a.tmp created and then renamed to a, the rename has to be undone before
  // a.tmp can be found and removed.
  for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
    int at = change->at.directory->get();
    const char* leaf = change->at.leaf.c_str();
    switch (change->kind) {
      case NameChange::Kind::Created:
      case NameChange::Kind::CreatedDirectory: removeTree(at, leaf); break;
      // Moving the file back frees the name, which linkat needs, as it does not replace an
      // existing one.
      case NameChange::Kind::Renamed:
        ::renameat(at, leaf, change->from.directory->get(), change->from.leaf.c_str());
        if (!change->backup.empty()) ::linkat(AT_FDCWD, change->backup.c_str(), at, leaf, 0);
        break;
      case NameChange::Kind::Removed:
        if (!change->backup.empty()) ::linkat(AT_FDCWD, change->backup.c_str(), at, leaf, 0);
        break;
      // It comes back empty, which fits, since a directory has to be empty to be removed.
      case NameChange::Kind::RemovedDirectory: ::mkdirat(at, leaf, 0755); break;
    }
  }
  changes_.clear();
  // Calls go through again, so the test can read what is left; struck_ and calls_ stay as they
  // were.
  fault_ = Fault::None;
  dead_ = false;
}

}  // namespace lindenmoor
