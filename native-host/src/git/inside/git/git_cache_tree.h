// Git's cache tree, the index's "TREE" extension: for each directory of the
// index, the tree object its entries make and how many entries it covers,
// or -1 where that is not known. Git skips every directory it holds as
// known when it writes a tree or compares the index with HEAD, so an index
// without it makes the next git status or commit hash the whole index.
// Read from the index a page starts from, it spares the page the hashing of
// every directory its change did not touch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_object_hash.h"
#include "git_tree_writer.h"
#include "status.h"

namespace lindenmoor {

class CacheTree {
 public:
  struct Node {
    std::string name;  // the directory's last element; empty for the root
    int32_t entryCount = -1;  // -1: not known, and id means nothing
    ObjectId id{};
    std::vector<Node> children;

    bool valid() const { return entryCount >= 0; }
  };

  // Reads the extension's payload (without its name and size).
  static Status parse(std::string_view payload, CacheTree* out);

  bool empty() const { return !root_; }
  const Node* root() const { return root_ ? &*root_ : nullptr; }

  // Marks the directories along path as not known, as a change of path
  // leaves them, and drops the directory at path itself (a file now stands
  // there, or nothing).
  void invalidate(std::string_view path);

  // Gives every directory of the index entries (sorted, as an index holds
  // them) its tree and entry count: a directory known already, whose count
  // still fits, keeps its tree unhashed; the others are hashed from their
  // entries and their subdirectories' trees. A directory holding an entry
  // that no tree holds (intent-to-add, unmerged) stays not known, and so do
  // the directories above it.
  void update(const TreeSource& entries);

  // Reads a tree object's bytes.
  using TreeReader = std::function<Status(const ObjectId& id, std::string* bytes)>;

  // Keeps as known only the directories whose tree is the one at the same
  // path in the tree commitRoot (read through read), which the repository
  // holds; the others become not known. A directory whose tree is the
  // commit's keeps what is known below it.
  Status keepWhereEqual(const ObjectId& commitRoot, const TreeReader& read);

  // The extension's payload, in git's own layout and order.
  std::string serialize() const;

 private:
  std::optional<Node> root_;
};

}  // namespace lindenmoor
