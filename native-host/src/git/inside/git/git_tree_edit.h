// The tree of a commit that changes a few paths of its parent's tree and
// nothing else, as git commit --only makes it: only the trees along each
// changed path are read, changed and hashed, and every other tree is the
// parent's. What the index holds besides those paths stays out of the
// commit (and staged). Also the entries of a tree object as they are read.
#pragma once

#include <git2.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git_loose_objects.h"
#include "git_object_hash.h"
#include "git_tree_writer.h"
#include "status.h"

namespace lindenmoor {

// One path of the tree set to an entry (mode and id as the index holds
// them), or removed.
struct TreeEdit {
  std::string path;  // "content/a.md"
  bool removal = false;
  uint32_t mode = 0;
  ObjectId id{};
};

// One entry of a tree object, pointing into the object's bytes.
struct TreeItem {
  std::string_view mode;  // "100644", "40000", ...
  std::string_view name;
  const unsigned char* id = nullptr;  // 20 bytes
  bool isTree() const { return mode == kTreeModeText; }
};

// The entries of a tree object's bytes, in order; fails on bytes that are
// no tree.
Status parseTreeItems(std::string_view bytes, std::vector<TreeItem>* items);

// The bytes of the trees an edit made, by identifier: they are in the batch,
// not yet in the repository.
using MadeTrees = std::map<ObjectId, std::string>;

// Reads the tree id from odb, or from made when an edit made it.
Status readTreeBytes(git_odb* odb, const MadeTrees& made, const ObjectId& id, std::string* bytes);

// Applies the edits in turn to the tree base (nullptr: the empty tree of a
// first commit) and gives the new root. A directory left empty goes; an
// entry in the way of a path (a file where a directory goes, or the other
// way round) is replaced, as staging replaces it in the index. Trees the
// repository does not hold are added to objects.
Status editTree(git_odb* odb, LooseObjectBatch* objects, const ObjectId* base,
                std::span<const TreeEdit> edits, ObjectId* root, MadeTrees* made);

}  // namespace lindenmoor
