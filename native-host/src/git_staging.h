// Staging one path of the working tree into the index: the file's bytes as
// they are on disk (no filters), its mode and stat data; a directory file by
// file; a missing path as the removal of its entry.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "git_index_file.h"
#include "git_library.h"
#include "status.h"

namespace lindenmoor {

inline constexpr std::string_view kEntryNotFound = "entry not found";
inline constexpr std::string_view kChrootBoundary = "chroot boundary crossed";

// The path of the content file relative to the working tree: filepath with
// gitpath and "/" taken off its front when it begins with them, then cleaned;
// empty when nothing is left.
std::string stagedPathFor(std::string_view gitpath, std::string_view filepath);

// "prw-r--r--": the file's type and permission bits as ls shows them.
std::string modeText(mode_t mode);

// Stages stagedPath of the working tree workdir into index. *changed tells
// whether the index needs writing: not when the path's file is unchanged
// against its entry while that entry differs from HEAD's version. On failure
// the index may be part-way changed and must not be written.
Status stagePath(git_repository* repo, const std::string& workdir, const std::string& stagedPath,
                 GitIndex* index, bool* changed);

}  // namespace lindenmoor
