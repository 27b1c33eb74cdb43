/*
 * Forwards file operations to the matching system calls and keeps the one process-wide pointer
 * that says which FileSystem answers. Callers reach it through fileSystem(), which loads the
 * pointer anew at each call; a FileSystemOverride swaps it and puts the earlier one back when
 * destroyed. Overrides must therefore end in the reverse order of their creation, or the pointer
 * goes back to a replacement whose own override has already ended.
 */
#include "file_system.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace lindenmoor {

namespace {

class SystemFileSystem final : public FileSystem {
 public:
  int open(int directory, const char* path, int flags, mode_t mode) override {
    return ::openat(directory, path, flags, mode);
  }
  // One system call without a retry, so a short count or EINTR reaches the caller.
  ssize_t read(int fd, void* buffer, size_t size) override { return ::read(fd, buffer, size); }
  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int flush(int fd) override { return ::fsync(fd); }
  int rename(int fromDirectory, const char* from, int toDirectory, const char* to) override {
    return ::renameat(fromDirectory, from, toDirectory, to);
  }
  int renameNoReplace(int fromDirectory, const char* from, int toDirectory,
                      const char* to) override {
    // The kernel checks and renames in one step: an existing target gives EEXIST and stays
    // untouched.
    return ::renameat2(fromDirectory, from, toDirectory, to, RENAME_NOREPLACE);
  }
  ssize_t readLink(int directory, const char* path, char* buffer, size_t size) override {
    return ::readlinkat(directory, path, buffer, size);
  }
  int link(int fromDirectory, const char* from, int toDirectory, const char* to) override {
    return ::linkat(fromDirectory, from, toDirectory, to, 0);
  }
  int remove(int directory, const char* path, int flags) override {
    return ::unlinkat(directory, path, flags);
  }
  int makeDirectory(int directory, const char* path, mode_t mode) override {
    return ::mkdirat(directory, path, mode);
  }
  int stat(int directory, const char* path, struct stat* out, int flags) override {
    return ::fstatat(directory, path, out, flags);
  }
  int statOpen(int fd, struct stat* out) override { return ::fstat(fd, out); }
  int truncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
  int touch(int directory, const char* path) override {
    // Null times set both the access and the modification time to now.
    return ::utimensat(directory, path, nullptr, 0);
  }
};

SystemFileSystem systemFiles;
// Read by the flushing threads too; set only by tests, between pages.
std::atomic<FileSystem*> current{&systemFiles};

}  // namespace

// The acquire load pairs with the release in the override, so a thread that sees a replacement
// also sees it fully constructed.
FileSystem& fileSystem() { return *current.load(std::memory_order_acquire); }

FileSystem& systemFileSystem() { return systemFiles; }

FileSystemOverride::FileSystemOverride(FileSystem* replacement)
    : previous_(current.exchange(replacement, std::memory_order_acq_rel)) {}

FileSystemOverride::~FileSystemOverride() { current.store(previous_, std::memory_order_release); }

}  // namespace lindenmoor
