/*
 * Works on path text alone, except for asking the system for the current directory and the
 * environment for TMPDIR. absolutePath prefixes a relative path through joinPath, which drops
 * empty pieces and leaves the cleaning to cleanPath.
 */
#include "paths.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace lindenmoor {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // An ordinary element is cancelled, but a kept ".." is not: "a/../../b" drops "a", keeps the
      // second ".." and gives "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing above the root
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> pieces) {
  std::string joined;
  bool any = false;
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    if (any) joined += '/';
    joined += piece;
    any = true;
  }
  return any ? cleanPath(joined) : std::string();
}

std::string absolutePath(std::string_view path) {
  if (path.starts_with('/')) return cleanPath(path);
  char buffer[PATH_MAX];
  // Without a current directory the result is cleaned but still relative, so callers cannot count
  // on a leading "/".
  if (::getcwd(buffer, sizeof buffer) == nullptr) return cleanPath(path);
  return joinPath({buffer, path});
}

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

}  // namespace lindenmoor
