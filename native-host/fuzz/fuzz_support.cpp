/*
 * Silences both loggers through one shared /dev/null descriptor, while a broken invariant still
 * reaches stderr before the process aborts.
 */
#include "fuzz_support.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

#include "logging.h"

namespace lindenmoor {

void quietLogging() {
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) std::abort();
  Init(devNull, devNull);  // stays open for the process's life
}

void invariantBroken(const char* condition, std::string_view what, const char* file, int line) {
  // A string_view need not end in NUL, so its length goes in as the int precision.
  std::fprintf(stderr, "%s:%d: invariant broken: %s (%.*s)\n", file, line, condition,
               static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace lindenmoor
