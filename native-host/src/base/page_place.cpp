/*
 * Compares a path element with ".git" byte by byte after lowering ASCII letters: ".GIT" matches,
 * ".gitx" fails on length.
 */
#include "page_place.h"

#include "ascii.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kDotGit = ".git";

}  // namespace

bool isDotGit(std::string_view element) {
  if (element.size() != kDotGit.size()) return false;
  for (size_t i = 0; i < element.size(); ++i) {
    if (asciiLower(element[i]) != kDotGit[i]) return false;
  }
  return true;
}

}  // namespace lindenmoor
