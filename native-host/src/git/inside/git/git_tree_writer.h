// The tree objects of an index. Every directory's tree is hashed from the
// index entries in one pass; only the trees the repository does not hold
// yet are written, looked up from the root down: a tree it holds holds its
// subtrees too, and is made fresh (LooseObjectBatch::has), which keeps them
// from a prune as well. A page that changes one file therefore writes one
// tree per directory above it, whatever the size of the site.
#pragma once

#include <git2.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "git_loose_objects.h"
#include "git_object_hash.h"
#include "status.h"

namespace lindenmoor {

// One index entry as a tree sees it. Entries come sorted by path bytes, as
// an index holds them; stage is the merge stage (0 for a merged entry). A
// sparse index's directory entry has a path ending in "/", a tree's mode and
// the tree's identifier.
struct TreeSourceEntry {
  std::string_view path;
  uint32_t mode = 0;
  int stage = 0;
  const unsigned char* id = nullptr;  // 20 bytes
  uint16_t extendedFlags = 0;  // an intent-to-add entry is in no tree
};

// The mode text of a subtree's entry in a tree.
inline constexpr std::string_view kTreeModeText = "40000";

inline constexpr std::string_view kUnmergedIndex =
    "cannot create a tree from an index with unmerged entries";

// Sorted entries read by position: entryAt(i) for 0 <= i < count. An index
// gives its entries this way without a copy of them all.
struct TreeSource {
  size_t count = 0;
  std::function<TreeSourceEntry(size_t)> entryAt;
};

// The mode a tree entry gets for an index entry's mode, as git writes it;
// false for a mode no tree holds.
bool treeModeText(uint32_t mode, std::string_view* text);

// Appends one tree entry, "<mode> <name>\0" and the 20 bytes of id.
void appendTreeEntry(std::string_view mode, std::string_view name, const unsigned char* id,
                     std::string* content);

// Computes the root tree of entries and adds to objects every tree that the
// repository (or objects) does not hold. The trees are in the repository once
// objects has been written.
Status writeIndexTrees(LooseObjectBatch* objects, const TreeSource& entries, git_oid* root);
Status writeIndexTrees(LooseObjectBatch* objects, std::span<const TreeSourceEntry> entries,
                       git_oid* root);

}  // namespace lindenmoor
