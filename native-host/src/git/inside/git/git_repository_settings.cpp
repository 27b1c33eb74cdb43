#include "git_repository_settings.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "git_shared_permissions.h"
#include "sys_files.h"

namespace lindenmoor {

namespace {

using GitConfigPtr = std::unique_ptr<git_config, GitFree<git_config, git_config_free>>;

// Extensions that change nothing the host writes: worktreeConfig (settings
// per working tree), preciousObjects (nothing may delete objects; the host
// deletes none) and partialClone (objects may be missing and fetched later;
// the host only adds objects). objectFormat is allowed for SHA-1 alone.
constexpr std::string_view kHarmlessExtensions[] = {"extensions.noop", "extensions.worktreeconfig",
                                                    "extensions.preciousobjects",
                                                    "extensions.partialclone"};
constexpr std::string_view kObjectFormat = "extensions.objectformat";
constexpr std::string_view kWorktreeConfig = "config.worktree";
constexpr std::string_view kCannotWrite = ": the host cannot write this repository; commit the page with git";
constexpr int32_t kDefaultPackLimit = 50;   // git's gc.autoPackLimit
constexpr int32_t kDefaultAutoGc = 6700;    // git's gc.auto

bool harmless(std::string_view name, std::string_view value) {
  if (name == kObjectFormat) return value == "sha1";
  for (std::string_view known : kHarmlessExtensions) {
    if (name == known) return true;
  }
  return false;
}

// libgit2 takes a configuration file whose access(2) fails (EIO from a
// failing disk) for one that is not there, and reads nothing of it: the
// repository would be written with git's defaults (no shared permissions,
// another object format). The host reads the file itself, through its own
// calls, which report such a failure.
constexpr std::string_view kConfigNotRead =
    ": libgit2 read none of the settings this file holds (an access to it failed); nothing is "
    "written to a repository whose settings are unknown";
constexpr std::string_view kBlanks = " \t\r";

// Whether a configuration file's text sets anything: a line that is no
// comment and not a section header alone.
bool holdsSettings(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t start = line.find_first_not_of(kBlanks);
    if (start != std::string_view::npos && line[start] == '[') {
      size_t close = line.find(']', start);
      start = close == std::string_view::npos ? start : line.find_first_not_of(kBlanks, close + 1);
    }
    if (start != std::string_view::npos && line[start] != '#' && line[start] != ';') return true;
  }
  return false;
}

int firstEntry(const git_config_entry*, void* payload) {
  *static_cast<bool*>(payload) = true;
  return 1;  // stops the walk
}

// Fails when the file at path holds settings of which config, libgit2's
// reading of it, has none; or when the host cannot read it either.
Status checkConfigRead(git_config* config, const std::string& path) {
  bool found = false;
  if (config != nullptr) git_config_foreach(config, firstEntry, &found);
  if (found) return Status::OK();
  std::string text;
  Status read = readWholeFile(path, &text);
  if (!read.ok()) return read.isNotFound() ? Status::OK() : read;
  if (holdsSettings(text)) return Status::Failure(path + std::string(kConfigNotRead));
  return Status::OK();
}

bool getBool(git_config* config, const char* name, bool fallback) {
  int value = 0;
  return git_config_get_bool(&value, config, name) == 0 ? value != 0 : fallback;
}

// Extensions that git refuses even in a version 0 repository, where it
// ignores the others.
constexpr std::string_view kVersion1Only[] = {kObjectFormat, "extensions.refstorage"};

constexpr std::string_view kExtensionsPrefix = "extensions.";

struct ExtensionScan {
  bool version0 = false;
  std::string refused;
};

int scanExtension(const git_config_entry* entry, void* payload) {
  auto* scan = static_cast<ExtensionScan*>(payload);
  std::string_view name = entry->name;
  // A plain prefix test: libgit2's pattern matching keeps memory of its own.
  if (name.substr(0, kExtensionsPrefix.size()) != kExtensionsPrefix) return 0;
  std::string_view value = entry->value != nullptr ? entry->value : "";
  if (scan->version0 &&
      std::find(std::begin(kVersion1Only), std::end(kVersion1Only), name) == std::end(kVersion1Only)) {
    return 0;
  }
  if (!harmless(name, value)) {
    scan->refused = std::string(entry->name) + " = " + std::string(value);
    return 1;  // stops the walk
  }
  return 0;
}

// The repository's configuration; with extensions.worktreeConfig, the
// working tree's own "config.worktree" over it, as git reads them (libgit2
// leaves that file out).
Status configurationOf(git_repository* repo, GitConfigPtr* out) {
  git_config* levels = nullptr;
  int rc = git_repository_config(&levels, repo);
  if (rc != 0) return libgit2Failure(rc);
  GitConfigPtr holder(levels);
  git_config* local = nullptr;
  if (git_config_open_level(&local, levels, GIT_CONFIG_LEVEL_LOCAL) != 0) local = nullptr;
  GitConfigPtr localHolder(local);
  Status localRead =
      checkConfigRead(local, std::string(git_repository_commondir(repo)) + "config");
  if (!localRead.ok()) return localRead;
  if (getBool(levels, "extensions.worktreeconfig", false)) {
    std::string path = std::string(git_repository_path(repo)) + std::string(kWorktreeConfig);
    rc = git_config_add_file_ondisk(levels, path.c_str(), GIT_CONFIG_LEVEL_APP, repo, 0);
    if (rc != 0 && rc != GIT_ENOTFOUND) return libgit2Failure(rc);
  }
  git_config* snapshot = nullptr;
  rc = git_config_snapshot(&snapshot, levels);
  if (rc != 0) return libgit2Failure(rc);
  out->reset(snapshot);
  return Status::OK();
}

}  // namespace

Status readRepositorySettings(git_repository* repo, RepositorySettings* out) {
  GitConfigPtr holder;
  Status read = configurationOf(repo, &holder);
  if (!read.ok()) return read;
  git_config* config = holder.get();
  out->fileMode = getBool(config, "core.filemode", true);
  out->symlinks = getBool(config, "core.symlinks", true);
  out->ignoreCase = getBool(config, "core.ignorecase", false);
  out->newIndexVersion = getBool(config, "feature.manyfiles", false) ? 4 : 2;
  int32_t version = 0;
  if (git_config_get_int32(&version, config, "index.version") == 0 && version >= 2 && version <= 4) {
    out->newIndexVersion = static_cast<uint32_t>(version);
  }
  int32_t packLimit = kDefaultPackLimit;
  int32_t autoGc = kDefaultAutoGc;
  if (git_config_get_int32(&packLimit, config, "gc.autopacklimit") != 0) packLimit = kDefaultPackLimit;
  if (git_config_get_int32(&autoGc, config, "gc.auto") != 0) autoGc = kDefaultAutoGc;
  out->packLimit = autoGc > 0 && packLimit > 0 ? packLimit : 0;
  out->preciousObjects = getBool(config, "extensions.preciousobjects", false);
  out->sharedRepository = 0;
  const char* shared = nullptr;
  if (git_config_get_string(&shared, config, "core.sharedrepository") == 0 &&
      !parseSharedRepository(shared, &out->sharedRepository)) {
    return Status::Failure("bad core.sharedRepository value '" + std::string(shared) + "'");
  }
  return Status::OK();
}

Status checkRepositoryFormat(const std::string& commondir) {
  git_config* config = nullptr;
  std::string path = commondir + "/config";
  // None there: version 0.
  if (git_config_open_ondisk(&config, path.c_str()) != 0) config = nullptr;
  GitConfigPtr holder(config);
  Status read = checkConfigRead(config, path);
  if (!read.ok() || config == nullptr) return read;
  int32_t version = 0;
  if (git_config_get_int32(&version, config, "core.repositoryformatversion") != 0) version = 0;
  if (version > 1) {
    return Status::Failure("unsupported repository format version " + std::to_string(version) +
                           std::string(kCannotWrite));
  }
  ExtensionScan scan;
  scan.version0 = version == 0;
  git_config_foreach(config, scanExtension, &scan);
  if (!scan.refused.empty()) {
    return Status::Failure("unsupported extension name " + scan.refused + std::string(kCannotWrite));
  }
  return Status::OK();
}

}  // namespace lindenmoor
