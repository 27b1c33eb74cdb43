// Git's lock protocol for one file: "<file>.lock" is created exclusively,
// filled, flushed to disk and renamed over the file. A lock held by another
// process is waited for a short time and never touched.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "status.h"
#include "sys_files.h"

namespace lindenmoor {

// How long a lock of another git process is waited for, as git itself does
// for reference locks.
inline constexpr std::chrono::milliseconds kLockWait{2000};

class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // Removes the lock file when it is still held.
  ~LockFile();

  // Creates target + ".lock" with O_EXCL, retrying while it exists until
  // wait has passed.
  static Status acquire(const std::string& target, std::chrono::milliseconds wait, LockFile* out);

  Status write(std::string_view data);

  // Has the system start writing what was written to the disk and closes
  // the descriptor; the lock file stays, and with it the lock. commit()
  // waits for the bytes to be on the disk before the rename, by which time
  // a large file has mostly got there while other work went on.
  Status closeForCommit();

  // Flushes what was written to disk and closes the descriptor; the lock
  // file stays, and with it the lock.
  Status flush();

  // The lock file's path while closeForCommit() has left its bytes to be
  // flushed, else empty. A caller that flushes it among other files says so
  // with markFlushed(), which spares commit() a flush of its own.
  std::string unflushedPath() const { return unflushed_ ? lockPath_ : std::string(); }
  void markFlushed() { unflushed_ = false; }

  // Flushes the lock file (unless flushed already), renames it over the
  // target and flushes the directory; the lock is released either way.
  Status commit();

  // Removes the lock file without touching the target.
  void release();

 private:
  std::string target_;
  std::string lockPath_;
  FileDescriptor fd_;
  bool unflushed_ = false;  // closed by closeForCommit(), not yet on the disk
};

}  // namespace lindenmoor
