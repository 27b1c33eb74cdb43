// The host's entry: opens the log file in the temporary directory, sets up
// the loggers, runs the reading loop until standard input ends.
#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "framing.h"
#include "handling.h"
#include "log_file.h"
#include "logging.h"
#include "process_clock.h"
#include "sys_files.h"

using namespace lindenmoor;

namespace {

constexpr int kReusedMemory = 32 << 20;

// A person at a terminal may ask what this is. Browsers pass an origin, or a
// manifest path and an extension ID, never these words alone.
bool answeredCommandLine(int argc, char** argv) {
  if (argc != 2) return false;
  std::string_view option = argv[1];
  if (option == "--version") {
    std::printf("lindenmoor-native-host %s\n", LINDENMOOR_VERSION);
    return true;
  }
  if (option != "--help") return false;
  std::string log = logFilePath();
  std::printf(
      "lindenmoor-native-host %s: the native messaging host com.lindenmoor.native_host.\n"
      "It writes a page edited in the browser to its Hugo content file, commits it to the\n"
      "site's Git repository and runs the repository's post-commit hook.\n"
      "\n"
      "A browser starts it, one process per message, and talks to it in frames on standard\n"
      "input and output; run from a terminal it waits for such frames (Ctrl-D ends it).\n"
      "The log of every run: %s\n"
      "\n"
      "  --help     this text\n"
      "  --version  the version\n",
      LINDENMOOR_VERSION, log.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (answeredCommandLine(argc, argv)) return 0;
  processStartTime();  // commit messages count the time since this reading
  // A write to standard output after the browser has closed it must end the
  // host, even when the parent left the broken-pipe signal ignored.
  signal(SIGPIPE, SIG_DFL);
  // Waiting for the post-commit hook needs its exit status, which an
  // inherited "ignore" for SIGCHLD would throw away.
  signal(SIGCHLD, SIG_DFL);
  tzset();
  // Every message allocates and frees blocks of the same sizes again (a
  // part's text above all): freed memory up to this size stays for the next
  // message rather than going back to the system and being faulted in anew
  // each time. Large blocks (a hook's output) are still mapped on their own.
  mallopt(M_TRIM_THRESHOLD, kReusedMemory);
  FileDescriptor logFile;
  std::string ownLogNote;
  Status opened = openLogFile(&logFile, &ownLogNote);
  if (opened.ok()) {
    Init(logFile.get(), logFile.get());
    if (!ownLogNote.empty()) {
      // Standard error reaches a person who started the browser from a
      // terminal; the log itself says it too.
      Logger notice("TRACE: ");
      notice.print(ownLogNote);
      Trace.print(ownLogNote);
    }
  } else {
    // Standard output carries frames and nothing else, so without a log
    // file both loggers write to standard error.
    Init(2, 2);
    Error.printf("Unable to create and/or open log file. Will log to Stdout and Stderr. Error: %v",
                 opened);
  }
  Trace.printf("Chrome native messaging host started. Native byte order: %v.", nativeEndian);
  read(0, parseMessage);
  Trace.print("Chrome native messaging host exited.");
  logFile.close();
  // Everything the host wrote went straight to its descriptors. Ending here
  // spares the libraries' exit handlers, which only free memory that the
  // system takes back anyway, in a process the browser starts per message.
  // (Builds whose checks run at exit, sanitized ones, leave this out.)
#ifdef LINDENMOOR_QUICK_EXIT
  std::fflush(nullptr);
  _exit(0);
#endif
  return 0;
}
