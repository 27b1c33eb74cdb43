#include "git_racy_entries.h"

#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sys_files.h"

namespace lindenmoor {

namespace {

bool modifiedNoEarlierThan(std::pair<uint32_t, uint32_t> mtime, const struct timespec& when) {
  uint32_t seconds = static_cast<uint32_t>(when.tv_sec);
  return mtime.first > seconds ||
         (mtime.first == seconds && mtime.second >= static_cast<uint32_t>(when.tv_nsec));
}

// Whether the file's stat data is what the entry records (the fields whose
// change git notices without reading the file).
bool looksUnchanged(const GitIndex& index, size_t i, const struct stat& info) {
  auto [seconds, nanoseconds] = index.mtimeAt(i);
  return seconds == static_cast<uint32_t>(info.st_mtim.tv_sec) &&
         nanoseconds == static_cast<uint32_t>(info.st_mtim.tv_nsec) &&
         index.sizeAt(i) == static_cast<uint32_t>(info.st_size);
}

// The id of the file's bytes as a blob (a link's target text for a link).
bool contentId(const std::string& path, const struct stat& info, git_oid* id) {
  if (S_ISLNK(info.st_mode)) {
    std::string target(static_cast<size_t>(info.st_size) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) != target.size() - 1) return false;
    return git_odb_hash(id, target.data(), static_cast<size_t>(n), GIT_OBJECT_BLOB) == 0;
  }
  if (!S_ISREG(info.st_mode)) return false;
  return git_odb_hashfile(id, path.c_str(), GIT_OBJECT_BLOB) == 0;
}

}  // namespace

void smudgeRacyEntries(const std::string& workdir, const struct timespec& indexTime,
                       const std::vector<std::string_view>& fresh, GitIndex* index) {
  // Most often no entry read is as new as the index: then only those staged
  // now can be, and they are left alone.
  if (!modifiedNoEarlierThan(index->newestMtime(), indexTime)) return;
  for (size_t i = 0; i < index->size(); ++i) {
    if (!modifiedNoEarlierThan(index->mtimeAt(i), indexTime)) continue;  // most entries
    if (index->stageAt(i) != 0 || (index->modeAt(i) & kModeTypeMask) == kModeGitlink) continue;
    std::string_view path = index->pathAt(i);
    if (std::find(fresh.begin(), fresh.end(), path) != fresh.end()) continue;
    std::string full = workdir + "/" + std::string(path);
    struct stat info;
    if (!lstatPath(full, &info).ok() || !looksUnchanged(*index, i, info)) continue;
    git_oid id;
    if (contentId(full, info, &id) && std::memcmp(id.id, index->oidAt(i), 20) != 0) {
      index->smudge(i);
    }
  }
}

}  // namespace lindenmoor
