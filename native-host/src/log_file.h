// The host's log file in the temporary directory: its path and opening it.
// The temporary directory is usually shared by every user of the machine,
// and the log readable by its owner alone: when the shared log belongs to
// another user, this user's host logs to a file of its own beside it, with
// the user's id in its name.
#pragma once

#include <string>

#include "status.h"
#include "sys_files.h"

namespace lindenmoor {

inline constexpr std::string_view kLogFileName = "lindenmoor-chromeext-log.txt";

// The shared log: "lindenmoor-chromeext-log.txt" in the temporary directory.
std::string sharedLogPath();

// "lindenmoor-chromeext-log-<uid>.txt" beside it, for this process's user.
std::string ownLogPath();

// The log this user's host writes: the per-user one when the shared log
// belongs to another user, the shared one otherwise.
std::string logFilePath();

// Opens the log for appending (see logFilePath()). A link, a FIFO or a file
// with a second name at the path is refused; a file is made the owner's
// alone. *note tells, when the per-user log was taken, why.
Status openLogFile(FileDescriptor* out, std::string* note);

}  // namespace lindenmoor
