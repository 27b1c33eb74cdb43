// The content file's place on arbitrary paths, against a fixture site with
// a repository directory in two spellings, links out of the tree (to a page
// and to a directory), a FIFO, a bare directory and a link to the whole site.
// The input is split at its first NUL byte into the working tree path and the
// file path, both taken relative to the fixture. Whenever a place is given,
// it must be inside the working tree by every measure: lexically (no ".git",
// ".", ".." or empty element, the file path the tree's plus the staged path)
// and physically (every directory on the way a real directory, the opened
// directory that very one, nothing but a regular file or nothing at the name).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "page_path.h"
#include "paths.h"
#include "sys_files.h"

namespace lindenmoor {
namespace {

std::string fixture;
int fixtureDirectory = -1;  // the inputs' relative paths start here
int startDirectory = -1;    // libFuzzer's own, for its corpus paths

void removeFixture() { (void)removeAll(fixture); }

void makeFixture() {
  char pattern[] = "/tmp/lindenmoor-page-path-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  fixture = pattern;
  std::atexit(removeFixture);
  for (const char* dir : {"/site", "/site/.git", "/site/.GIT", "/site/content", "/site/content/sub",
                          "/site/content/sub/deeper", "/outside", "/outside/.git", "/bare"}) {
    if (::mkdir((fixture + dir).c_str(), 0700) != 0) std::abort();
  }
  for (const char* file : {"/site/content/page.md", "/site/.git/config", "/outside/x"}) {
    FileDescriptor fd;
    if (!openFile(fixture + file, O_WRONLY | O_CREAT, 0600, &fd).ok()) std::abort();
  }
  if (::mkfifo((fixture + "/site/content/fifo.md").c_str(), 0600) != 0 ||
      ::symlink((fixture + "/outside").c_str(), (fixture + "/site/content/posts").c_str()) != 0 ||
      ::symlink("../../outside/x", (fixture + "/site/content/about.md").c_str()) != 0 ||
      ::symlink("site", (fixture + "/site2").c_str()) != 0) {
    std::abort();
  }
  fixtureDirectory = ::open(fixture.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  startDirectory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fixtureDirectory < 0 || startDirectory < 0) std::abort();
}

std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    elements.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

void checkPlace(std::string_view gitpath, const PagePlace& place) {
  const std::string& what = place.filePath;
  FUZZ_CHECK(place.workdir == absolutePath(gitpath), what);
  for (std::string_view element : elementsOf(std::string_view(place.workdir).substr(1))) {
    FUZZ_CHECK(!isDotGit(element), "working tree inside .git: " + place.workdir);
  }
  FUZZ_CHECK(!place.stagedPath.empty(), what);
  const std::string prefix = place.workdir == "/" ? "/" : place.workdir + "/";
  FUZZ_CHECK(place.filePath == prefix + place.stagedPath, what);
  std::vector<std::string_view> elements = elementsOf(place.stagedPath);
  for (std::string_view element : elements) {
    FUZZ_CHECK(!element.empty() && element != "." && element != "..", what);
    FUZZ_CHECK(!isDotGit(element), ".git on the way: " + what);
  }
  FUZZ_CHECK(place.name == elements.back(), what);
  struct stat info;
  FUZZ_CHECK(::lstat((place.workdir + "/.git").c_str(), &info) == 0, "no .git: " + place.workdir);

  // Every directory on the way that exists is a real one; the opened
  // directory is the last of them.
  std::string path = place.workdir;
  bool reachable = true;
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    path += "/" + std::string(elements[i]);
    if (::lstat(path.c_str(), &info) != 0) {
      reachable = false;
      break;
    }
    FUZZ_CHECK(S_ISDIR(info.st_mode), "through a non-directory: " + path);
  }
  // Unreachable also when the name cannot be examined (too long, say).
  FUZZ_CHECK(reachable || !place.directory.valid(), what);
  FUZZ_CHECK(place.directory.valid() || !place.unreachable.ok(), what);
  if (!place.directory.valid()) return;
  struct stat opened, named;
  FUZZ_CHECK(::fstat(place.directory.get(), &opened) == 0, what);
  FUZZ_CHECK(::stat(path.c_str(), &named) == 0, what);
  FUZZ_CHECK(opened.st_dev == named.st_dev && opened.st_ino == named.st_ino,
             "another directory than the path's: " + what);
  if (::fstatat(place.directory.get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    FUZZ_CHECK(S_ISREG(info.st_mode), "not a regular file: " + what);
  }
}

}  // namespace
}  // namespace lindenmoor

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lindenmoor::quietLogging();
  lindenmoor::makeFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view gitpath = input.substr(0, nul);
  std::string_view filepath = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  if (::fchdir(lindenmoor::fixtureDirectory) != 0) std::abort();
  lindenmoor::PagePlace place;
  if (lindenmoor::findPagePlace(gitpath, filepath, &place).ok()) {
    lindenmoor::checkPlace(gitpath, place);
  } else {
    FUZZ_CHECK(!place.directory.valid(), std::string(filepath));
  }
  if (::fchdir(lindenmoor::startDirectory) != 0) std::abort();
  return 0;
}
