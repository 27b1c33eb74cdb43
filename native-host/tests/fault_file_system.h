// A file system for tests that fails on purpose, after LevelDB's fault
// injection environment: every call goes to the system's file system and is
// counted, and the call numbered n (from 1) can be made to fail
//  - with an errno of the test's choice, the calls after it going through;
//  - as the process's end (a kill) or the machine's (a power cut): that call
//    and every later one fail with EIO, so that nothing more reaches the disk.
// A test's action can also be run right before call n is made (another
// writer's edit, a signal), the call then going through as usual.
// After a power cut, dropUnflushed() forgets what no flush made durable, as
// the disk would: data written to a file since its last flush, and every
// name made, replaced or removed in a directory not flushed since. It keeps
// copies (hard links) of files a rename replaced or a removal took away,
// under backups, which must be on the same file system as the files.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_system.h"
#include "sys_files.h"

namespace lindenmoor {

class FaultFileSystem final : public FileSystem {
 public:
  enum class Fault { None, Error, Kill, PowerCut };

  explicit FaultFileSystem(const std::string& backups);

  // The fault for call n; the count starts afresh.
  void arm(int n, Fault fault, int err = EIO);
  // Runs action once, on the thread that makes it, right before call n (the
  // count that arm() starts), outside the file system's own lock.
  void before(int n, std::function<void()> action);
  // The calls made so far, by name ("open", "flush", ...).
  std::vector<std::string> calls() const;
  // Whether the armed fault has struck.
  bool struck() const;
  // Forgets whatever no flush made durable (see above); the file system
  // works again afterwards, with nothing armed.
  void dropUnflushed();

  int open(int directory, const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buffer, size_t size) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  int flush(int fd) override;
  int rename(int fromDirectory, const char* from, int toDirectory, const char* to) override;
  int renameNoReplace(int fromDirectory, const char* from, int toDirectory,
                      const char* to) override;
  int link(int fromDirectory, const char* from, int toDirectory, const char* to) override;
  ssize_t readLink(int directory, const char* path, char* buffer, size_t size) override;
  int remove(int directory, const char* path, int flags) override;
  int makeDirectory(int directory, const char* path, mode_t mode) override;
  int stat(int directory, const char* path, struct stat* out, int flags) override;
  int statOpen(int fd, struct stat* out) override;
  int truncate(int fd, off_t size) override;
  int touch(int directory, const char* path) override;

 private:
  // A name in a directory, the directory held open.
  struct Name {
    std::shared_ptr<FileDescriptor> directory;
    ino_t directoryInode = 0;
    std::string leaf;
  };
  // A change of a directory's names that no flush of it has made durable.
  struct NameChange {
    enum class Kind { Created, CreatedDirectory, Renamed, Removed, RemovedDirectory } kind;
    Name at;      // the name made, renamed to, or removed
    Name from;    // for a rename
    std::string backup;  // the file the change replaced or removed, kept under backups_
  };
  // A file written since its last flush.
  struct Unflushed {
    FileDescriptor file;
    off_t flushedSize = 0;
  };

  // Counts the call; false when it must fail (errno set).
  bool admit(const char* name);
  bool nameOf(int directory, const char* path, Name* out);
  std::string keepCopy(const Name& name);
  void noteWrite(int fd, off_t sizeBefore);

  mutable std::mutex mutex_;
  std::string backups_;
  int backupCount_ = 0;
  std::vector<std::string> calls_;
  int armedAt_ = 0;
  Fault fault_ = Fault::None;
  int error_ = EIO;
  bool dead_ = false;
  bool struck_ = false;
  int actionAt_ = 0;
  std::function<void()> action_;
  std::vector<NameChange> changes_;
  std::map<ino_t, Unflushed> unflushed_;
};

}  // namespace lindenmoor
