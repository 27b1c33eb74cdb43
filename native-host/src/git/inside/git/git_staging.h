// Staging one file of the working tree into the index: the file's bytes as
// they are on disk (no filters), its mode and stat data; a missing file as
// the removal of its entry. Never the root, a directory, or a path outside
// the working tree. The file is read first, then the change is applied to
// the (locked) index.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "git_index_file.h"
#include "git_library.h"
#include "git_loose_objects.h"
#include "git_repository_settings.h"
#include "status.h"

namespace lindenmoor {

inline constexpr std::string_view kEntryNotFound = "entry not found";
inline constexpr std::string_view kChrootBoundary = "chroot boundary crossed";

// The file to stage: its path relative to the working tree ("content/a.md"),
// and its name in its directory, which was opened from the working tree down
// without following a link (-1 when a directory on the way is missing).
struct StagedFile {
  std::string path;
  std::string fullPath;  // for failure texts
  int directory = -1;
  std::string name;
  // The directories on the way that hold a repository of their own
  // (PagePlace::innerRepositories).
  std::vector<std::string> innerRepositories = {};
};

// One change that staging makes to the index: an entry added or updated,
// or the removal of a path that is gone from the working tree.
struct StagedChange {
  bool removal = false;
  IndexEntry entry;  // only the path for a removal
};

// Reads the file through its directory and adds its blob to objects,
// without looking at the index, so that the index lock need not be held
// meanwhile. The blob is in the repository once objects has been written,
// which must come before the index that names it. A symbolic link is staged
// as a link; a directory, pipe, device or socket fails.
Status readStagedFile(LooseObjectBatch* objects, const StagedFile& file,
                      std::vector<StagedChange>* changes);

// Refuses changes that git would refuse to stage, before anything is
// changed: a path inside a submodule, or below a directory that a sparse
// index holds as one entry. Only a file or a link may stand where a parent
// directory of a staged path goes (staging replaces it).
Status checkStagedChanges(const GitIndex& index, const std::vector<StagedChange>& changes);

// For core.ignorecase: the path as the index spells it, as git spells a
// path it stages: every leading directory as the index's entries below it
// spell it, and the whole path as an entry's own that matches it without
// regard to case. Case is told apart in ASCII letters alone.
std::string spellAsIndex(const GitIndex& index, std::string_view path);

// Refuses a file in a directory that holds a repository of its own (see
// StagedFile) unless the index tracks that directory's files: git treats
// such a directory as the other repository's, and stages nothing in it.
// workdir names the inner repository in the reason.
Status checkInnerRepositories(const GitIndex& index, const StagedFile& file,
                              std::string_view stagedPath, const std::string& workdir);

// Applies the changes to index. *changed tells whether the index needs
// writing: a file unchanged against its entry while that entry differs from
// HEAD's version is left as staged. Where the file system keeps no
// executable bit or no links (settings), an existing entry keeps its mode as
// git keeps it. Fails with "entry not found" for the removal of a path the
// index does not hold; the index may then be part-way changed and must not
// be written.
Status applyStagedChanges(git_repository* repo, const std::vector<StagedChange>& changes,
                          const RepositorySettings& settings, GitIndex* index, bool* changed);

}  // namespace lindenmoor
