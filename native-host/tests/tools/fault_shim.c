// A fault injector for process-level tests, loaded into the host with
// LD_PRELOAD. It counts the host's file-system calls (opens, reads, writes,
// flushes, renames, links, removals, directory creation, truncation, close)
// in the order they are made, and at the one numbered LINDENMOOR_FAULT_AT
// (from 1) does what LINDENMOOR_FAULT says:
//   term, kill  send the host SIGTERM or SIGKILL, then carry on with the call
//               (a blocked SIGTERM arrives later, as a real one would);
//   eio, enospc fail the call with that error without making it (a close
//               still releases the descriptor, as Linux always does);
//   edit        append a line to the file LINDENMOOR_FAULT_EDIT names, as
//               another writer would at that moment, then carry on.
// Without LINDENMOOR_FAULT_AT it only counts. LINDENMOOR_FAULT_CALLS names a
// file that receives, at exit, one line per call: its number and name.
// The settings and LD_PRELOAD itself are taken out of the environment at
// start-up, so the programs the host starts (its hook) run unhindered.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// The real functions, looked up once at start-up: dlsym may not be called
// from the host's signal handler, whose unlink calls come through here.
#define EACH_WRAPPED(X) \
  X(open) X(open64) X(openat) X(openat64) X(creat) X(read) \
  X(pread64) X(write) X(pwrite64) X(writev) X(close) X(fsync) \
  X(fdatasync) X(sync_file_range) X(ftruncate) X(ftruncate64) X(rename) X(renameat) \
  X(renameat2) X(link) X(linkat) X(unlink) X(unlinkat) X(mkdir) \
  X(mkdirat) X(rmdir)
#define DECLARE_REAL(name) static __typeof__(&name) real_##name;
#define RESOLVE_REAL(name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name);
#define REAL(name) \
  (real_##name != NULL ? real_##name : (real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)))
EACH_WRAPPED(DECLARE_REAL)

enum { kMaxRecorded = 100000 };

static long faultAt;
static int faultSignal;  // SIGTERM or SIGKILL, or 0
static int faultErrno;   // EIO or ENOSPC, or 0
static char editPath[4096];  // the file an "edit" appends to
static const char kEditLine[] = "A line another writer added meanwhile.\n";
static char recordPath[4096];
static atomic_long callCount;
static const char* recorded[kMaxRecorded];

__attribute__((constructor)) static void readSettings(void) {
  EACH_WRAPPED(RESOLVE_REAL)
  const char* at = getenv("LINDENMOOR_FAULT_AT");
  const char* kind = getenv("LINDENMOOR_FAULT");
  const char* record = getenv("LINDENMOOR_FAULT_CALLS");
  if (at != NULL) faultAt = strtol(at, NULL, 10);
  if (kind != NULL) {
    if (strcmp(kind, "term") == 0) faultSignal = SIGTERM;
    if (strcmp(kind, "kill") == 0) faultSignal = SIGKILL;
    if (strcmp(kind, "eio") == 0) faultErrno = EIO;
    if (strcmp(kind, "enospc") == 0) faultErrno = ENOSPC;
    const char* edit = getenv("LINDENMOOR_FAULT_EDIT");
    if (strcmp(kind, "edit") == 0 && edit != NULL && strlen(edit) < sizeof editPath) {
      strcpy(editPath, edit);
    }
  }
  if (record != NULL && strlen(record) < sizeof recordPath) strcpy(recordPath, record);
  unsetenv("LINDENMOOR_FAULT_AT");
  unsetenv("LINDENMOOR_FAULT");
  unsetenv("LINDENMOOR_FAULT_CALLS");
  unsetenv("LINDENMOOR_FAULT_EDIT");
  unsetenv("LD_PRELOAD");
}

// Counts the call; true when it is to fail (errno set).
static int faulted(const char* name) {
  long number = atomic_fetch_add(&callCount, 1) + 1;
  if (number <= kMaxRecorded) recorded[number - 1] = name;
  if (number != faultAt) return 0;
  if (faultSignal != 0) {
    kill(getpid(), faultSignal);
    return 0;
  }
  if (faultErrno != 0) {
    errno = faultErrno;
    return 1;
  }
  if (editPath[0] != '\0') {
    int saved = errno;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, editPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      syscall(SYS_write, fd, kEditLine, sizeof kEditLine - 1);
      syscall(SYS_close, fd);
    }
    errno = saved;
  }
  return 0;
}

__attribute__((destructor)) static void writeRecord(void) {
  if (recordPath[0] == '\0') return;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, recordPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        0600);
  if (fd < 0) return;
  long count = atomic_load(&callCount);
  for (long i = 0; i < count && i < kMaxRecorded; ++i) {
    char line[128];
    int length = snprintf(line, sizeof line, "%ld %s\n", i + 1, recorded[i]);
    syscall(SYS_write, fd, line, (size_t)length);
  }
  syscall(SYS_close, fd);
}

static mode_t modeArgument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  if (faulted("open")) return -1;
  return REAL(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  if (faulted("open")) return -1;
  return REAL(open64)(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  if (faulted("openat")) return -1;
  return REAL(openat)(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  if (faulted("openat")) return -1;
  return REAL(openat64)(dir, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  if (faulted("creat")) return -1;
  return REAL(creat)(path, mode);
}

ssize_t read(int fd, void* buffer, size_t size) {
  if (faulted("read")) return -1;
  return REAL(read)(fd, buffer, size);
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  if (faulted("pread")) return -1;
  return REAL(pread64)(fd, buffer, size, offset);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  if (faulted("write")) return -1;
  return REAL(write)(fd, buffer, size);
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off_t offset) {
  if (faulted("pwrite")) return -1;
  return REAL(pwrite64)(fd, buffer, size, offset);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  if (faulted("writev")) return -1;
  return REAL(writev)(fd, pieces, count);
}

int close(int fd) {
  if (faulted("close")) {
    int err = errno;
    REAL(close)(fd);
    errno = err;
    return -1;
  }
  return REAL(close)(fd);
}

int fsync(int fd) {
  if (faulted("fsync")) return -1;
  return REAL(fsync)(fd);
}

int fdatasync(int fd) {
  if (faulted("fdatasync")) return -1;
  return REAL(fdatasync)(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t size, unsigned int flags) {
  if (faulted("sync_file_range")) return -1;
  return REAL(sync_file_range)(fd, offset, size, flags);
}

int ftruncate(int fd, off_t size) {
  if (faulted("ftruncate")) return -1;
  return REAL(ftruncate)(fd, size);
}

int ftruncate64(int fd, off64_t size) {
  if (faulted("ftruncate")) return -1;
  return REAL(ftruncate64)(fd, size);
}

int rename(const char* from, const char* to) {
  if (faulted("rename")) return -1;
  return REAL(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (faulted("renameat")) return -1;
  return REAL(renameat)(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  if (faulted("renameat2")) return -1;
  return REAL(renameat2)(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
  if (faulted("link")) return -1;
  return REAL(link)(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (faulted("linkat")) return -1;
  return REAL(linkat)(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
  if (faulted("unlink")) return -1;
  return REAL(unlink)(path);
}

int unlinkat(int dir, const char* path, int flags) {
  if (faulted("unlinkat")) return -1;
  return REAL(unlinkat)(dir, path, flags);
}

int mkdir(const char* path, mode_t mode) {
  if (faulted("mkdir")) return -1;
  return REAL(mkdir)(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  if (faulted("mkdirat")) return -1;
  return REAL(mkdirat)(dir, path, mode);
}

int rmdir(const char* path) {
  if (faulted("rmdir")) return -1;
  return REAL(rmdir)(path);
}
