#include "logging.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lindenmoor {

Logger Trace("TRACE: ");
Logger Error("ERROR: ");
ByteOrder nativeEndian = ByteOrder::LittleEndian;

std::string formatMessage(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next != args.end()) {
      out += (next++)->text();
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

std::string formatLogLine(std::string_view prefix, const struct tm& local, std::string_view file,
                          uint_least32_t line, std::string_view message) {
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out;
  out.reserve(prefix.size() + 20 + file.size() + 12 + message.size() + 1);
  out += prefix;
  out += stamp;
  out += file;
  out += ':';
  out += std::to_string(line);
  out += ": ";
  out += message;
  if (out.back() != '\n') out += '\n';
  return out;
}

void Logger::write(const SourcePlace& where, std::string_view message) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  std::lock_guard<std::mutex> hold(mutex_);
  std::string line = formatLogLine(prefix_, local, where.file_name(), where.line(), message);
  ssize_t ignored = ::write(fd_, line.data(), line.size());
  (void)ignored;
}

void Logger::fatal(std::string_view text, SourcePlace where) {
  write(where, text);
  std::_Exit(1);
}

void Init(int traceFd, int errorFd) {
  Trace.setDestination(traceFd);
  Error.setDestination(errorFd);
  const uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  nativeEndian = first != 0 ? ByteOrder::LittleEndian : ByteOrder::BigEndian;
}

}  // namespace lindenmoor
