// Staging one path of the working tree into the index: the file's bytes as
// they are on disk (no filters), its mode and stat data; a directory file by
// file; a missing path as the removal of its entry. The working tree is read
// first, then the changes are applied to the (locked) index.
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

// The path of the content file relative to the working tree: filepath with
// gitpath and "/" taken off its front when it begins with them, then cleaned;
// empty when nothing is left.
std::string stagedPathFor(std::string_view gitpath, std::string_view filepath);

// One change that staging makes to the index: an entry added or updated,
// or the removal of a path that is gone from the working tree.
struct StagedChange {
  bool removal = false;
  IndexEntry entry;  // only the path for a removal
};

// Reads what stagedPath names in the working tree workdir (a directory file
// by file) and adds the blobs to objects, without looking at the index, so
// that the index lock need not be held meanwhile. The blobs are in the
// repository once objects has been written, which must come before the
// index that names them. The first failure ends the reading.
Status readStagedPath(LooseObjectBatch* objects, const std::string& workdir,
                      const std::string& stagedPath, std::vector<StagedChange>* changes);

// Refuses changes that git would refuse to stage, before anything is
// changed: a path inside a submodule, or below a directory that a sparse
// index holds as one entry. Only a file or a link may stand where a parent
// directory of a staged path goes (staging replaces it).
Status checkStagedChanges(const GitIndex& index, const std::vector<StagedChange>& changes);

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
