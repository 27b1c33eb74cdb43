/*
 * Checks the text form of a commit's time and the message built round it. Most checks pass a
 * hand-made broken-down time, so their exact texts depend neither on the clock nor on the
 * machine's time zone. The last test reads the real clock and can therefore check only that the
 * parts of the instant agree.
 */
#include "time_text.h"

#include <gtest/gtest.h>

#include "repo_commit.h"

namespace lindenmoor {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Takes the year and month as people write them and shifts them to the ranges of struct tm: June
// 2021 is stored as 121 and 5. The zone is kept as a pointer, so it must outlive the result, as a
// literal does.
struct tm localTime(int year, int month, int day, int hour, int minute, int second,
                    long gmtoff, const char* zone) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_gmtoff = gmtoff;
  t.tm_zone = zone;
  return t;
}

TEST(TimeText, Table) {
  const struct {
    struct tm local;
    // Nanoseconds within the second: 100 is .000000100 and, without its trailing zeros, gives
    // ".0000001".
    long fraction;
    // Unlike the fraction, this keeps its nine decimals: 3250 ms gives "3.250000000".
    nanoseconds sinceStart;
    const char* want;
  } cases[] = {
      // Half a second: trailing zeros of the fraction go.
      {localTime(2021, 6, 14, 9, 31, 7, 7200, "CEST"), 500000000, milliseconds(3250),
       "2021-06-14 09:31:07.5 +0200 CEST m=+3.250000000"},
      // Zero nanoseconds: no fraction at all.
      {localTime(2021, 6, 14, 9, 31, 7, 7200, "CEST"), 0, milliseconds(3250),
       "2021-06-14 09:31:07 +0200 CEST m=+3.250000000"},
      // A negative offset with minutes, a single nanosecond, under a second since start.
      {localTime(1999, 12, 31, 23, 59, 59, -(3 * 3600 + 30 * 60), "NST"), 1, nanoseconds(42),
       "1999-12-31 23:59:59.000000001 -0330 NST m=+0.000000042"},
      // A zone whose abbreviation is numeric.
      {localTime(2024, 2, 29, 0, 0, 0, 3 * 3600, "+03"), 123456789, std::chrono::seconds(86400),
       "2024-02-29 00:00:00.123456789 +0300 +03 m=+86400.000000000"},
      {localTime(2030, 1, 2, 3, 4, 5, 0, "UTC"), 100, nanoseconds(1000000001),
       "2030-01-02 03:04:05.0000001 +0000 UTC m=+1.000000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTimeText(c.local, c.fraction, c.sinceStart), c.want);
  }
}

// The sign covers the minutes too: -12600 seconds are -210 minutes, that is -3:30.
TEST(TimeText, OffsetMinutesFollowsTheZone) {
  EXPECT_EQ(offsetMinutes(localTime(2021, 1, 1, 0, 0, 0, 7200, "CEST")), 120);
  EXPECT_EQ(offsetMinutes(localTime(2021, 1, 1, 0, 0, 0, -12600, "NST")), -210);
}

TEST(CommitMessage, CarriesTheTimeTextAndNoLineFeed) {
  CommitInstant instant;
  instant.local = localTime(2021, 6, 14, 9, 31, 7, 7200, "CEST");
  instant.nanoseconds = 500000000;
  instant.sinceStart = milliseconds(3250);
  EXPECT_EQ(commitMessage(instant),
            "lindenmoor-ext - 2021-06-14 09:31:07.5 +0200 CEST m=+3.250000000 - editing via "
            "browser...");
}

TEST(CurrentCommitInstant, AgreesWithItsOwnBrokenDownTime) {
  CommitInstant instant = currentCommitInstant();
  struct tm again;
  // Breaks down the same seconds again, not a new reading of the clock, so the time that passes
  // between the calls cannot matter.
  localtime_r(&instant.seconds, &again);
  EXPECT_EQ(again.tm_hour, instant.local.tm_hour);
  EXPECT_EQ(again.tm_gmtoff, instant.local.tm_gmtoff);
  EXPECT_GE(instant.nanoseconds, 0);
  EXPECT_LT(instant.nanoseconds, 1000000000);
  EXPECT_GT(instant.sinceStart.count(), 0);
}

}  // namespace
}  // namespace lindenmoor
