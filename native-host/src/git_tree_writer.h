// Tree objects for the whole index: one per directory, entries in git's
// tree order, written to the object database.
#pragma once

#include "git_index_file.h"
#include "git_library.h"
#include "status.h"

namespace lindenmoor {

inline constexpr std::string_view kUnmergedEntries = "cannot create a tree from an index with unmerged entries";

Status writeIndexTree(git_odb* odb, const GitIndex& index, git_oid* out);

}  // namespace lindenmoor
