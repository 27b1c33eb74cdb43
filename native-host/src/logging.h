// The host's two loggers, Trace (progress) and Error (failures), and the log
// line format they share:
//   PREFIX YYYY/MM/DD HH:MM:SS file.cpp:LINE: message\n
// Each line is formatted under the logger's own lock and written with one
// write(2); a line that cannot be written is dropped. A value of a type of
// the host's own is logged through the logText() its module offers.
#pragma once

#include <cstdint>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "status.h"

namespace lindenmoor {

// One value for a placeholder, already in its natural text form. A text is
// only referred to, not copied: an argument lives until the logging call
// that it belongs to has returned, and a hook's output may be large.
class FormatArg {
 public:
  FormatArg(std::string_view text) : text_(text) {}
  FormatArg(const std::string& text) : text_(text) {}
  FormatArg(const char* text) : text_(text) {}
  FormatArg(bool value) : text_(value ? "true" : "false") {}
  FormatArg(const Status& status) : text_(status.description()) {}
  // A value of a type that offers logText(value) beside it, a lasting text.
  template <typename T, typename = decltype(logText(std::declval<const T&>()))>
  FormatArg(const T& value) : text_(logText(value)) {}
  template <typename Int,
            typename = std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>>
  FormatArg(Int value) : number_(std::to_string(value)) {}

  std::string_view text() const { return number_.empty() ? text_ : std::string_view(number_); }

 private:
  std::string_view text_;
  std::string number_;  // a number's digits, owned
};

// The pieces of a filled-in format, in order: the format's own runs and the
// arguments' texts (views of both).
std::vector<std::string_view> formatPieces(std::string_view format,
                                           std::initializer_list<FormatArg> args);

// Fills %v, %s, %d and %t in order with the arguments' texts; "%%" gives "%".
std::string formatMessage(std::string_view format, std::initializer_list<FormatArg> args);

// The place of a logging call, taken from default arguments at the call.
// (std::source_location would do, but not every compiler the project builds
// with, clang 14 for the fuzz targets among them, offers it.)
class SourcePlace {
 public:
  static constexpr SourcePlace current(const char* file = __builtin_FILE(),
                                       uint_least32_t line = __builtin_LINE()) {
    return SourcePlace(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr uint_least32_t line() const { return line_; }

 private:
  constexpr SourcePlace(const char* file, uint_least32_t line) : file_(file), line_(line) {}
  const char* file_;
  uint_least32_t line_;
};

// A format text together with the place of the logging call.
struct LogFormat {
  template <typename Text>
  LogFormat(const Text& text, SourcePlace where = SourcePlace::current())
      : format(text), location(where) {}
  std::string_view format;
  SourcePlace location;
};

class Logger {
 public:
  explicit Logger(std::string_view prefix) : prefix_(prefix) {}

  void setDestination(int fd) { fd_ = fd; }

  // Format call.
  template <typename... Args>
  void printf(LogFormat format, const Args&... args) {
    write(format.location, formatPieces(format.format, {FormatArg(args)...}));
  }
  // Plain call.
  void print(std::string_view text, SourcePlace where = SourcePlace::current()) {
    write(where, {text});
  }

  // Whether a line of this logger could not be written whole (a full disk),
  // since the host started.
  bool linesLost() const { return lost_.load(); }

  // The line as print() writes it, on standard error as well when the log
  // has lost lines (unless standard error is the log): for the lines the
  // user must see.
  void printWhereSeen(std::string_view text, SourcePlace where = SourcePlace::current());
  // Writes the line and ends the process with status 1.
  [[noreturn]] void fatal(std::string_view text,
                          SourcePlace where = SourcePlace::current());

 private:
  // The header and the pieces go out in one writev(2), so that a long
  // message is never copied into a line of its own.
  // Gives back whether the whole line went out.
  bool write(const SourcePlace& where, const std::vector<std::string_view>& message,
             int fd = -1);

  std::string prefix_;
  int fd_ = 2;
  std::atomic<bool> lost_{false};
  std::mutex mutex_;
};

// The start of a log line, up to the message: prefix, time, file and line.
std::string formatLogHeader(std::string_view prefix, const struct tm& local, std::string_view file,
                            uint_least32_t line);

// The log line for a message, with the given local time; exposed for tests.
std::string formatLogLine(std::string_view prefix, const struct tm& local, std::string_view file,
                          uint_least32_t line, std::string_view message);

extern Logger Trace;
extern Logger Error;

// Points Trace and Error at their destinations.
void Init(int traceFd, int errorFd);

}  // namespace lindenmoor
