// The file system as the host and the repository code use it: every call
// that opens, reads, writes, flushes, renames, links, removes, makes or
// examines a file or a directory goes through one FileSystem, so that a test
// can put one in its place that fails a chosen call or forgets, as a power
// cut does, whatever no flush made durable. The calls are the system's own,
// relative to a directory descriptor (kCurrentDirectory for a path taken as
// it is), and answer as the system does: -1 with errno set on failure.
// sys_files.h builds the host's Status-returning helpers on them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace lindenmoor {

constexpr int kCurrentDirectory = AT_FDCWD;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // openat(2); flags as given (callers add O_CLOEXEC).
  virtual int open(int directory, const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buffer, size_t size) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  // fsync(2) of a file or of a directory (whose entries then last).
  virtual int flush(int fd) = 0;
  // renameat(2); renameat2(2) with RENAME_NOREPLACE for the second.
  virtual int rename(int fromDirectory, const char* from, int toDirectory, const char* to) = 0;
  virtual int renameNoReplace(int fromDirectory, const char* from, int toDirectory,
                              const char* to) = 0;
  // linkat(2) without flags.
  virtual int link(int fromDirectory, const char* from, int toDirectory, const char* to) = 0;
  // unlinkat(2): flags 0 for a file, AT_REMOVEDIR for an empty directory.
  virtual int remove(int directory, const char* path, int flags) = 0;
  // mkdirat(2).
  virtual int makeDirectory(int directory, const char* path, mode_t mode) = 0;
  // readlinkat(2).
  virtual ssize_t readLink(int directory, const char* path, char* buffer, size_t size) = 0;
  // fstatat(2) (AT_SYMLINK_NOFOLLOW in flags for lstat) and fstat(2).
  virtual int stat(int directory, const char* path, struct stat* out, int flags) = 0;
  virtual int statOpen(int fd, struct stat* out) = 0;
  // ftruncate(2).
  virtual int truncate(int fd, off_t size) = 0;
  // utimensat(2) to the present time, following a link.
  virtual int touch(int directory, const char* path) = 0;
};

// The one the process uses: the system's, unless a test put another in place.
FileSystem& fileSystem();

// The system's own.
FileSystem& systemFileSystem();

// Puts another file system in place for as long as the object lives (tests).
class FileSystemOverride {
 public:
  explicit FileSystemOverride(FileSystem* replacement);
  ~FileSystemOverride();
  FileSystemOverride(const FileSystemOverride&) = delete;
  FileSystemOverride& operator=(const FileSystemOverride&) = delete;

 private:
  FileSystem* previous_;
};

}  // namespace lindenmoor
