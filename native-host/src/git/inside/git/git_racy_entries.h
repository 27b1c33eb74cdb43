// Racily clean index entries. An entry whose file was modified no earlier
// than the index file was written may look unchanged by its stat data while
// the file's content differs (both fell in the same tick of the file
// system's clock); git and libgit2 compare such entries' content when they
// read an index. Once the index is rewritten later the entry no longer looks
// racy, so before writing, each racily clean entry whose content differs is
// smudged, as git itself does: its recorded size becomes 0.
#pragma once

#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "git_index_file.h"

namespace lindenmoor {

// Smudges the racily clean entries of index against the working tree
// workdir. indexTime is the modification time of the index file the entries
// were read from; the paths in fresh were staged just now and are left
// alone (every other entry was read from the file). Best effort: a file that cannot be examined is skipped (its entry
// differs from it in a way git sees anyway).
void smudgeRacyEntries(const std::string& workdir, const struct timespec& indexTime,
                       const std::vector<std::string_view>& fresh, GitIndex* index);

}  // namespace lindenmoor
