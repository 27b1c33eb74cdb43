/*
 * Formats log lines and writes them to file descriptors. formatPieces() cuts a message into views
 * of the format and its arguments, so both must live until the line is written. Logger::write()
 * adds header and newline and sends everything in one system call. A line that does not go out
 * whole sets lost_, after which printWhereSeen() repeats its lines on standard error.
 */
#include "logging.h"

#include <limits.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace lindenmoor {

Logger Trace("TRACE: ");
Logger Error("ERROR: ");

std::vector<std::string_view> formatPieces(std::string_view format,
                                           std::initializer_list<FormatArg> args) {
  constexpr std::string_view kMissingStart = "%!";
  constexpr std::string_view kMissingEnd = "(MISSING)";
  std::vector<std::string_view> pieces;
  auto next = args.begin();
  size_t run = 0;  // start of the format's current run of plain text
  // Any character after '%' takes the next argument, and surplus arguments are ignored. "%s: 5%%"
  // with "x" gives "x", ": 5" and "%". A lone '%' at the very end stays plain text.
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i > run) pieces.push_back(format.substr(run, i - run));
    ++i;
    if (format[i] == '%') {
      pieces.push_back(format.substr(i, 1));
    } else if (next != args.end()) {
      pieces.push_back((next++)->text());
    } else {
      // With no argument left, "%s" becomes "%!s(MISSING)".
      pieces.insert(pieces.end(), {kMissingStart, format.substr(i, 1), kMissingEnd});
    }
    run = i + 1;
  }
  if (run < format.size()) pieces.push_back(format.substr(run));
  return pieces;
}

std::string formatMessage(std::string_view format, std::initializer_list<FormatArg> args) {
  std::vector<std::string_view> pieces = formatPieces(format, args);
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out += piece;
  return out;
}

std::string formatLogHeader(std::string_view prefix, const struct tm& local, std::string_view file,
                            uint_least32_t line) {
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0.
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out;
  out.reserve(prefix.size() + 20 + file.size() + 12);
  out += prefix;
  out += stamp;
  out += file;
  out += ':';
  out += std::to_string(line);
  out += ": ";
  return out;
}

std::string formatLogLine(std::string_view prefix, const struct tm& local, std::string_view file,
                          uint_least32_t line, std::string_view message) {
  std::string out = formatLogHeader(prefix, local, file, line);
  out += message;
  // The header is never empty, so back() is valid even for an empty message.
  if (out.back() != '\n') out += '\n';
  return out;
}

bool Logger::write(const SourcePlace& where, const std::vector<std::string_view>& message, int fd) {
  if (fd < 0) fd = fd_;
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  std::lock_guard<std::mutex> hold(mutex_);
  std::string header = formatLogHeader(prefix_, local, where.file_name(), where.line());
  std::vector<struct iovec> pieces;
  pieces.reserve(message.size() + 2);
  pieces.push_back({header.data(), header.size()});
  // Not a newline, so an empty message still gets one.
  char last = ' ';
  for (std::string_view piece : message) {
    if (piece.empty()) continue;
    pieces.push_back({const_cast<char*>(piece.data()), piece.size()});
    last = piece.back();
  }
  static const char kNewline[] = "\n";
  if (last != '\n') pieces.push_back({const_cast<char*>(kNewline), 1});
  size_t size = 0;
  for (const struct iovec& piece : pieces) size += piece.iov_len;
  ssize_t written;
  // writev refuses more than IOV_MAX pieces, so a longer list is joined into one string first.
  if (pieces.size() <= IOV_MAX) {
    written = ::writev(fd, pieces.data(), static_cast<int>(pieces.size()));
  } else {
    std::string line;
    for (const struct iovec& piece : pieces) line.append(static_cast<char*>(piece.iov_base), piece.iov_len);
    written = ::write(fd, line.data(), line.size());
  }
  // A short write counts as a loss; the rest is not sent later.
  const bool whole = written >= 0 && static_cast<size_t>(written) == size;
  if (!whole && fd == fd_) lost_ = true;
  return whole;
}

void Logger::printWhereSeen(std::string_view text, SourcePlace where) {
  write(where, {text});
  // Checked after the write, so a loss of this very line counts too.
  if (lost_ && fd_ != 2) write(where, {text}, 2);
}

void Logger::fatal(std::string_view text, SourcePlace where) {
  write(where, {text});
  // Ends at once, without running destructors or exit handlers.
  std::_Exit(1);
}

// The descriptors are set without the loggers' lock, so call this before other threads log. Until
// then both write to standard error.
void Init(int traceFd, int errorFd) {
  Trace.setDestination(traceFd);
  Error.setDestination(errorFd);
}

}  // namespace lindenmoor
