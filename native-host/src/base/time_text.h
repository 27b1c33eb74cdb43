// The time text of a commit message: local date and time with the
// nanoseconds, the zone's offset and abbreviation, and the monotonic time
// since the host started, e.g.
//   2021-06-14 09:31:07.5 +0200 CEST m=+3.250000000
// The "+hhmm" offset is the commit signature's too.
#pragma once

#include <time.h>

#include <chrono>
#include <string>

namespace lindenmoor {

// One instant of the wall clock, as the commit's signature and message see it.
struct CommitInstant {
  time_t seconds = 0;               // Unix time
  long nanoseconds = 0;             // of that second, 0..999999999
  struct tm local = {};             // broken down in the local zone, with tm_gmtoff and tm_zone
  std::chrono::nanoseconds sinceStart{0};  // monotonic, since the process started
};

// Reads the wall clock, the local zone and the monotonic clock now.
CommitInstant currentCommitInstant();

// The local zone's offset from UTC in whole minutes, as a signature holds it.
int offsetMinutes(const struct tm& local);

// "+hhmm" or "-hhmm": an offset in minutes as a signature and the time text
// write it.
std::string offsetText(int minutes);

// An instant as ISO 8601 with the zone's offset, to the second:
// "2021-06-14T09:31:07+02:00".
std::string formatIsoTime(const struct tm& local);

// Pure formatting of an instant; uses local's fields, tm_gmtoff and tm_zone.
std::string formatTimeText(const struct tm& local, long nanoseconds,
                           std::chrono::nanoseconds sinceStart);

}  // namespace lindenmoor
