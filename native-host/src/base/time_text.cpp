/*
 * Reads the wall and monotonic clocks once into a single instant and turns such instants into
 * text. Only the capture touches a clock; the formatters depend on their arguments alone, so one
 * captured instant can be written several times without drifting. Both full formatters take the
 * zone from the broken-down time through the same minute offset.
 */
#include "time_text.h"

#include <cstdio>
#include <cstdlib>

#include "process_clock.h"

namespace lindenmoor {

CommitInstant currentCommitInstant() {
  CommitInstant instant;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  instant.sinceStart = std::chrono::steady_clock::now() - processStartTime();
  instant.seconds = now.tv_sec;
  instant.nanoseconds = now.tv_nsec;
  // Fills in the offset and abbreviation in force at that second, so daylight saving follows the
  // instant.
  localtime_r(&instant.seconds, &instant.local);
  return instant;
}

int offsetMinutes(const struct tm& local) { return static_cast<int>(local.tm_gmtoff / 60); }

std::string offsetText(int minutes) {
  char sign = minutes < 0 ? '-' : '+';
  // The sign is taken first because the division below would lose it: -30 gives hour 0, yet must
  // read "-0030".
  minutes = std::abs(minutes);
  char text[16];
  std::snprintf(text, sizeof text, "%c%02d%02d", sign, minutes / 60, minutes % 60);
  return text;
}

namespace {

// ".5" for half a second; nothing at all for zero.
std::string fractionText(long nanoseconds) {
  if (nanoseconds <= 0) return "";
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09ld", nanoseconds % 1000000000L);
  // The padding keeps leading zeros significant: 50000000 becomes "050000000", then ".05" once
  // trailing zeros go.
  std::string text = std::string(".") + digits;
  while (text.back() == '0') text.pop_back();
  return text;
}

// "+3.250000000": whole seconds without leading zeros, nine-digit nanoseconds.
std::string monotonicText(std::chrono::nanoseconds sinceStart) {
  // A negative span counts as zero, since its quotient and remainder could each print a minus
  // after the "+".
  long long total = sinceStart.count() < 0 ? 0 : sinceStart.count();
  char text[48];
  std::snprintf(text, sizeof text, "+%lld.%09lld", total / 1000000000LL, total % 1000000000LL);
  return text;
}

}  // namespace

std::string formatIsoTime(const struct tm& local) {
  int minutes = offsetMinutes(local);
  char sign = minutes < 0 ? '-' : '+';
  minutes = std::abs(minutes);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign,
                minutes / 60, minutes % 60);
  return text;
}

std::string formatTimeText(const struct tm& local, long nanoseconds,
                           std::chrono::nanoseconds sinceStart) {
  char dateTime[64];
  std::snprintf(dateTime, sizeof dateTime, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string text = dateTime;
  text += fractionText(nanoseconds);
  text += ' ';
  text += offsetText(offsetMinutes(local));
  text += ' ';
  // Appending a null pointer to a string is undefined, so a missing abbreviation adds nothing.
  text += local.tm_zone != nullptr ? local.tm_zone : "";
  text += " m=";
  text += monotonicText(sinceStart);
  return text;
}

}  // namespace lindenmoor
