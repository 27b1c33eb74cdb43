// The repository's configuration as far as writing its files goes: whether
// its file system keeps the executable bit and symbolic links (core.filemode
// and core.symlinks, which git sets when it creates the repository on a file
// system without them), whether it matches names without regard to case
// (core.ignorecase), how widely it is shared (core.sharedRepository),
// the version of a new index (index.version, feature.manyFiles), and how
// many packs a page's objects may go in a pack of their own below
// (gc.autoPackLimit, gc.auto).
// Also the open-time check of the repository format: the extensions a
// repository declares that the host could not write soundly.
#pragma once

#include <cstdint>
#include <string>

#include "git_library.h"
#include "status.h"

namespace lindenmoor {

struct RepositorySettings {
  bool fileMode = true;      // the executable bit of a file is its git mode
  bool symlinks = true;      // links are checked out as links
  // core.ignorecase: the file system takes names without regard to case, and
  // so does git when it matches a path with the index's entries.
  bool ignoreCase = false;
  int sharedRepository = 0;  // as parseSharedRepository() gives it
  // The version of an index made anew (there was none): index.version, or 4
  // with feature.manyFiles, else 2 (git's 3, written as 2 while no entry
  // needs more).
  uint32_t newIndexVersion = 2;
  // A page's new objects go in a pack of their own while objects/pack holds
  // fewer packs than this, and loose beyond it: gc.autoPackLimit (git's
  // default 50), the count past which "git gc --auto" folds the packs into
  // one. 0 where git would never fold them, gc.autoPackLimit or gc.auto
  // being 0 or less: the host's packs would then only grow in number, and
  // every lookup goes through every pack, so it writes loose objects alone.
  int packLimit = 50;
  // extensions.preciousObjects: no object file may go, not even one whose
  // objects another pack holds, so the host's small packs are not folded.
  bool preciousObjects = false;
};

// Like checkRepositoryFormat(), fails when libgit2 read nothing of a config
// file that holds settings (it takes one it cannot access for none).
Status readRepositorySettings(git_repository* repo, RepositorySettings* out);

// Refuses a repository whose format version or extensions (in the config
// of its common directory, commondir) the host cannot write, naming the
// extension, before anything is read from it or written to it.
Status checkRepositoryFormat(const std::string& commondir);

}  // namespace lindenmoor
