/*
 * Checks the two steps that make a log line: formatMessage puts values into a format's
 * placeholders, and formatLogLine sets prefix, time and source place before the message.
 */
#include "logging.h"

#include <gtest/gtest.h>
#include <time.h>

#include "framing.h"

namespace lindenmoor {
namespace {

TEST(FormatMessage, FillsPlaceholdersInOrder) {
  EXPECT_EQ(formatMessage("%v and %d, %s: %t/%t", {"text", 42, std::string("s"), true, false}),
            "text and 42, s: true/false");
  // The doubled percent sign prints one and uses up no value, so BigEndian still goes to %v.
  EXPECT_EQ(formatMessage("100%% of %v", {ByteOrder::BigEndian}), "100% of BigEndian");
  EXPECT_EQ(formatMessage("e: %v", {Status::Failure("open /x: no such file or directory")}),
            "e: open /x: no such file or directory");
  EXPECT_EQ(formatMessage("size %v", {size_t{65536}}), "size 65536");
  // A value's own "%" is never read as a placeholder.
  EXPECT_EQ(formatMessage("%s|%s", {"%d", "b"}), "%d|b");
}

TEST(FormatLogLine, LayoutAndNewline) {
  struct tm t = {};
  t.tm_year = 2021 - 1900;
  // struct tm counts months from zero, so 2 prints as 03.
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  EXPECT_EQ(formatLogLine("TRACE: ", t, "/src/dir/main.cpp", 12, "hello"),
            "TRACE: 2021/03/04 09:05:07 main.cpp:12: hello\n");
  // A newline is added only when the message doesn't already end in one; inner ones stay.
  EXPECT_EQ(formatLogLine("ERROR: ", t, "x.cpp", 3, "ends\n"), "ERROR: 2021/03/04 09:05:07 x.cpp:3: ends\n");
  EXPECT_EQ(formatLogLine("TRACE: ", t, "x.cpp", 3, ""), "TRACE: 2021/03/04 09:05:07 x.cpp:3: \n");
  EXPECT_EQ(formatLogLine("TRACE: ", t, "x.cpp", 3, "a\nb\n"), "TRACE: 2021/03/04 09:05:07 x.cpp:3: a\nb\n");
}

}  // namespace
}  // namespace lindenmoor
