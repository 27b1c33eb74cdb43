// File access for the whole host. Descriptors are RAII values; every open
// sets close-on-exec, so a child (the post-commit hook) inherits none of
// them; every path is checked for NUL bytes before it reaches the system; and
// every failure reads "op path: reason", the reason in lower case, and tells
// its kind (see status.h). Also: opening the host's own files in a shared
// directory, and a file's mode as ls shows it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace lindenmoor {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result of close(2).
  int close();
  void reset() { close(); }

 private:
  int fd_ = -1;
};

// "op path: reason" for the errno value err ("op: reason" without a path),
// a failure of the kind err stands for (not found, exists, or another system
// error).
Status systemFailure(std::string_view op, std::string_view path, int err);

// The system's reason for err in lower case ("no such file or directory").
std::string systemReason(int err);

// "prw-r--r--": the file's type and permission bits as ls shows them.
std::string modeText(mode_t mode);

// Fails with "op path: invalid argument" when the path holds a NUL byte.
Status checkPath(std::string_view op, std::string_view path);

// open(2) with O_CLOEXEC added; a failure carries open's errno value.
Status openFile(std::string_view path, int flags, mode_t mode, FileDescriptor* out);

// Writes all of data, retrying short writes; the failure names op and path.
Status writeAll(int fd, std::string_view data, std::string_view path);

// fsync(2): the file's data and size are on the disk when it succeeds.
Status syncFile(int fd, std::string_view path);

// Appends the rest of the file to *out.
Status readAll(int fd, std::string_view path, std::string* out);

// Opens the file read-only and reads it whole; what was read before a
// failure stays in *out.
Status readWholeFile(std::string_view path, std::string* out);

// Refuses a descriptor that is not a regular file with one name, owned by
// this process's user (a file someone else planted in a shared directory).
Status checkOwnRegularFile(int fd, std::string_view op, std::string_view path);

// Opens a file of the host's own in a directory that other users share (the
// temporary directory, where names are predictable): open(2) with flags and
// O_NOFOLLOW | O_NONBLOCK added, so that a planted link is not followed and a
// planted FIFO does not block, then checkOwnRegularFile(). Such a file holds
// what only the user may read: one opened for creation is made the owner's
// alone (restrictToOwner()), also when an older host had left it otherwise.
Status openOwnRegularFile(std::string_view path, int flags, mode_t mode, FileDescriptor* out);

// fstat(2)'s size of the open file.
Status fileSize(int fd, std::string_view path, off_t* size);

// ftruncate(2): cuts the open file back to size.
Status truncateFile(int fd, std::string_view path, off_t size);

// Takes away every permission of the group and of others from the open
// file, when it has any: files that only their owner may read.
Status restrictToOwner(int fd, std::string_view path);

// Removes the path with everything below it, never following a symbolic
// link; a path that does not exist counts as removed.
Status removeAll(std::string_view path);

// stat(2) / lstat(2) with the path checked.
Status statPath(std::string_view path, struct stat* out);
Status lstatPath(std::string_view path, struct stat* out);

// fsync(2) of several open files at once: the system flushes them side by
// side, which costs about as much as one flush where one after the other
// costs one flush each. paths name the descriptors for the failure, which is
// the first one's in their order.
Status syncFiles(const std::vector<int>& fds, const std::vector<std::string>& paths);

// fsync(2) of files and directories by path, side by side as syncFiles()
// does, a bounded number at a time (and fewer when the process runs short
// of descriptors). The descriptors of open (named as in openNames) are
// flushed side by side with the first of them.
Status syncPaths(const std::vector<std::string>& paths, const std::vector<int>& open = {},
                 const std::vector<std::string>& openNames = {});

// Opens a directory and fsyncs it, so that a rename inside it lasts.
Status syncDirectory(std::string_view path);

// rename(2) with both paths checked.
Status renamePath(std::string_view from, std::string_view to);

// Sixteen hexadecimal digits from the system's random source, for names of
// temporary files that no other process picks.
std::string randomSuffix();

// Creates the directory and its missing parents (mkdir -p); existing ones
// are fine.
Status makeDirectories(std::string_view path, mode_t mode);

}  // namespace lindenmoor
