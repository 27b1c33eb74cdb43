/*
 * Picks and opens the host's log file. The shared name is tried first, and the per-user name is
 * used only when that open fails and the shared name belongs to another user.
 */
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging.h"
#include "paths.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kOwnLogFormat = "lindenmoor-chromeext-log-%d.txt";
constexpr std::string_view kOwnLogNote =
    "The log file %s belongs to another user: this host logs to %s instead.";

// Whatever is at the shared log's name (file, link, FIFO) is another user's.
bool belongsToAnotherUser(const std::string& path) {
  struct stat info;
  // A path that cannot be examined, such as one that does not exist, counts as not another user's.
  return lstatPath(path, &info).ok() && info.st_uid != ::geteuid();
}

Status openForAppending(const std::string& path, FileDescriptor* out) {
  return openOwnRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600, out);
}

}  // namespace

std::string sharedLogPath() { return joinPath({temporaryDirectory(), kLogFileName}); }

std::string ownLogPath() {
  return joinPath({temporaryDirectory(), formatMessage(kOwnLogFormat, {::geteuid()})});
}

std::string logFilePath() {
  std::string shared = sharedLogPath();
  return belongsToAnotherUser(shared) ? ownLogPath() : shared;
}

Status openLogFile(FileDescriptor* out, std::string* note) {
  std::string shared = sharedLogPath();
  Status opened = openForAppending(shared, out);
  // Any other failure on the shared log is returned as it is, without trying the second name.
  if (opened.ok() || !belongsToAnotherUser(shared)) return opened;
  std::string own = ownLogPath();
  Status ownOpened = openForAppending(own, out);
  // Set only when the fallback opened; otherwise *note is left as it was.
  if (ownOpened.ok()) *note = formatMessage(kOwnLogNote, {shared, own});
  return ownOpened;
}

}  // namespace lindenmoor
