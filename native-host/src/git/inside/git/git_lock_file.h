// Git's lock protocol for one file: "<file>.lock" is created exclusively,
// filled, flushed to disk and renamed over the file. A lock held by another
// process is waited for a while and never touched. Every file a LockFile
// holds is on the list of held_paths.h, so that a host ended by a signal
// it can catch leaves none of them behind.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "durable_batch.h"
#include "status.h"
#include "sys_files.h"

namespace lindenmoor {

// How long a lock held by someone else is waited for. Hosts committing to
// one repository at once take turns on its index lock, each holding it for
// its whole commit, and who gets it next is a matter of luck. With sixteen
// hosts at once on a site of 20,000 files the waits measured were 0.2 s at
// the median, 2.0 s at the 99th percentile and 5.4 s at the longest; twice
// the longest loses no page there. A lock left behind by a process that
// ended costs each page this long before it is reported.
inline constexpr std::chrono::milliseconds kLockWait{10000};

// The failure for a lock whose file stayed in the way for the whole wait.
// alsoThere names another lock file found with it, which a process that
// ended (killed, say) would have left too: the line then names both.
Status lockInTheWay(const std::string& lockPath, const std::string& alsoThere = {});

class LockFile final : public Placement {
 public:
  LockFile() = default;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // Removes the lock file (and a replacement not yet placed) when still held.
  ~LockFile();

  // Creates target + ".lock" with O_EXCL, retrying while it exists until
  // wait has passed.
  static Status acquire(const std::string& target, std::chrono::milliseconds wait, LockFile* out);

  bool held() const { return !lockPath_.empty(); }

  // Closes the lock file's descriptor: the lock is the file's existence,
  // and a holder that writes only a replacement needs no descriptor on it.
  void closeDescriptor() { fd_.close(); }

  // Writes into the lock file, or into the replacement once begun.
  Status write(std::string_view data);
  // Has the system start writing what was written so far to the disk (a
  // hint), so that a large file's flush later finds less left to do.
  void startWriteback();

  // Has the system start writing what was written to the disk and closes
  // the descriptor; the lock file stays, and with it the lock. The rename
  // waits for the bytes to be flushed (by commit(), placeReplacement() or
  // the DurableBatch that places the file), by which time a large file has
  // mostly got there while other work went on.
  Status closeForCommit();

  // Flushes what was written to disk and closes the descriptor; the lock
  // file stays, and with it the lock.
  Status flush();

  // The file written: the replacement once begun, else the lock file. A
  // DurableBatch that places the lock flushes it first (addFile()).
  const std::string& writtenPath() const { return contentPath(); }

  // Flushes the lock file, renames it over the target and flushes the
  // directory, as a DurableBatch of its own would place it; the lock is
  // released either way.
  Status commit();

  // Placement, for a batch that flushed writtenPath(): renames the file
  // written over the target, and adds the target's directory to the
  // batch's next round. A replacement leaves the lock held, as
  // placeReplacement() does; the lock file itself lets it go, as commit()
  // does, and keeps the target's old file open until the LockFile ends: its
  // removal, which the rename would do, waits until then.
  Status place(DurableBatch* batch) override;
  // The file stays until the lock is let go of, which removes it.
  void abandon(const Status& why) override;

  // Starts a new version of the target in a file of its own beside the lock
  // ("<file>.lock.new", a name only the lock's holder uses); write() and
  // closeForCommit() go to it from now on.
  Status beginReplacement();

  // Flushes the replacement and renames it over the target, then flushes
  // the directory. Unlike commit(), the lock stays held: the target has
  // changed while nobody else could change it, and whatever must follow
  // that change under the lock can still be done before release().
  Status placeReplacement();

  // Removes the lock file (and a replacement not placed) without touching
  // the target.
  void release();

  // release(), telling when the lock file could not be removed: it then
  // stays, and stops everyone after.
  Status unlock();

 private:
  Status placeAlone();
  // Renames *path (the lock or the replacement) over the target and takes
  // it off the held list at once; *place is its place there.
  Status renameOverTarget(std::string* path, int* place, FileDescriptor* replaced = nullptr);
  // Removes a replacement not placed; signals must be held off.
  void dropReplacement();
  // The file written to: the replacement while there is one, else the lock.
  const std::string& contentPath() const {
    return replacementPath_.empty() ? lockPath_ : replacementPath_;
  }

  std::string target_;
  std::string lockPath_;         // while the lock is held
  std::string replacementPath_;  // while a replacement is begun and not placed
  FileDescriptor fd_;
  int lockPlace_ = -1;      // places on the held list
  int replacementPlace_ = -1;
  FileDescriptor replacedTarget_;  // the target's old file, once the lock was placed
};

}  // namespace lindenmoor
