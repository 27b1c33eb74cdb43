/*
 * Rewrites a tree object by path, one edit at a time, going down recursively and rebuilding on the
 * way back up. Each level parses its tree's bytes into entries, swaps or drops the one entry that
 * the path names, and serializes and hashes the result, whose id the level above then stores. New
 * trees go both to the object batch and to the map of made trees, which is consulted before the
 * object database, so a later edit can read what an earlier one produced.
 */
#include "git_tree_edit.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "git_library.h"
#include "git_tree_writer.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kBadTree = "malformed tree object";
constexpr std::string_view kInvalidMode = "invalid entry mode";

// Git's order of tree entries: by name, a tree's name taken as if it
// ended in "/".
bool treeOrderBefore(std::string_view a, bool aTree, std::string_view b, bool bTree) {
  size_t common = std::min(a.size(), b.size());
  int byBytes = std::memcmp(a.data(), b.data(), common);
  if (byBytes != 0) return byBytes < 0;
  // Past the shared prefix a tree counts as having '/' next: file "a.b" sorts before tree "a" ('.'
  // is below '/'), while a file "a" sorts before both.
  auto next = [common](std::string_view name, bool tree) -> unsigned char {
    if (name.size() > common) return static_cast<unsigned char>(name[common]);
    return tree ? '/' : '\0';
  };
  return next(a, aTree) < next(b, bTree);
}

struct Editor {
  git_odb* odb;
  LooseObjectBatch* objects;
  MadeTrees* made;

  // The tree id (nullptr: none) with rest set as edit says; *result is
  // empty when the tree is left without entries.
  Status edit(const ObjectId* tree, std::string_view rest, const TreeEdit& change,
              std::optional<ObjectId>* result) {
    // The items are views into these bytes, so this buffer must stay unchanged until the new
    // content is built.
    std::string bytes;
    std::vector<TreeItem> items;
    if (tree != nullptr) {
      Status read = readTreeBytes(odb, *made, *tree, &bytes);
      if (read.ok()) read = parseTreeItems(bytes, &items);
      if (!read.ok()) return read;
    }
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    auto found = std::find_if(items.begin(), items.end(),
                              [name](const TreeItem& item) { return item.name == name; });
    std::optional<TreeItem> replacement;
    // Declared out here because the replacement keeps a pointer into it until the entries are
    // serialized.
    std::optional<ObjectId> subtree;
    if (slash == std::string_view::npos) {
      if (!change.removal) {
        std::string_view mode;
        if (!treeModeText(change.mode, &mode)) return Status::Failure(std::string(kInvalidMode));
        replacement = TreeItem{mode, name, change.id.data()};
      }
    } else {
      // Whatever is not a tree where a directory goes is replaced by one.
      ObjectId below{};
      bool hasBelow = found != items.end() && found->isTree();
      if (hasBelow) std::memcpy(below.data(), found->id, below.size());
      // For "content/a.md" the slash is at 7, so this level handles "content" and the call below
      // gets "a.md".
      Status edited = edit(hasBelow ? &below : nullptr, rest.substr(slash + 1), change, &subtree);
      if (!edited.ok()) return edited;
      // An emptied subtree gives no replacement, so the directory's entry is erased below and not
      // added again.
      if (subtree) replacement = TreeItem{kTreeModeText, name, subtree->data()};
    }
    // The old entry is not overwritten in place, since a change between file and tree can move its
    // sort position.
    if (found != items.end()) items.erase(found);
    if (replacement) {
      auto at = std::find_if(items.begin(), items.end(), [&](const TreeItem& item) {
        return treeOrderBefore(replacement->name, replacement->isTree(), item.name, item.isTree());
      });
      items.insert(at, *replacement);
    }
    if (items.empty()) {
      result->reset();
      return Status::OK();
    }
    std::string content;
    for (const TreeItem& item : items) appendTreeEntry(item.mode, item.name, item.id, &content);
    git_oid written;
    Status added = objects->add(GIT_OBJECT_TREE, content, &written);
    if (!added.ok()) return added;
    ObjectId id;
    std::memcpy(id.data(), written.id, id.size());
    // The batch may not be written yet, so the next edit finds this tree here.
    made->emplace(id, std::move(content));
    *result = id;
    return Status::OK();
  }
};

}  // namespace

Status parseTreeItems(std::string_view bytes, std::vector<TreeItem>* items) {
  items->clear();
  while (!bytes.empty()) {
    size_t space = bytes.find(' ');
    size_t nul = bytes.find('\0');
    // With "100644 a.md", a NUL and 20 id bytes, the space is at 6 and the NUL at 11: the name
    // takes 4 bytes and the entry 32. The checks run in this order so that the subtraction cannot
    // wrap.
    if (space == std::string_view::npos || nul == std::string_view::npos || space > nul ||
        bytes.size() - nul - 1 < kObjectIdSize) {
      return Status::Failure(std::string(kBadTree));
    }
    items->push_back(TreeItem{bytes.substr(0, space), bytes.substr(space + 1, nul - space - 1),
                              reinterpret_cast<const unsigned char*>(bytes.data() + nul + 1)});
    bytes.remove_prefix(nul + 1 + kObjectIdSize);
  }
  return Status::OK();
}

Status readTreeBytes(git_odb* odb, const MadeTrees& made, const ObjectId& id, std::string* bytes) {
  auto found = made.find(id);
  if (found != made.end()) {
    *bytes = found->second;
    return Status::OK();
  }
  git_oid oid;
  std::memcpy(oid.id, id.data(), id.size());
  git_odb_object* object = nullptr;
  int rc = git_odb_read(&object, odb, &oid);
  if (rc != 0) return libgit2Failure(rc);
  GitOdbObjectPtr holder(object);
  if (git_odb_object_type(object) != GIT_OBJECT_TREE) {
    return Status::Failure(objectIdHex(id) + " is not a tree");
  }
  // Copied, because the holder frees the object on return.
  bytes->assign(static_cast<const char*>(git_odb_object_data(object)), git_odb_object_size(object));
  return Status::OK();
}

Status editTree(git_odb* odb, LooseObjectBatch* objects, const ObjectId* base,
                std::span<const TreeEdit> edits, ObjectId* root, MadeTrees* made) {
  Editor editor{odb, objects, made};
  std::optional<ObjectId> current;
  if (base != nullptr) current = *base;
  for (const TreeEdit& change : edits) {
    std::optional<ObjectId> next;
    // Each edit starts from the root the previous one left, so the order of edits matters when
    // their paths overlap.
    Status edited = editor.edit(current ? &*current : nullptr, change.path, change, &next);
    if (!edited.ok()) return edited;
    current = next;
  }
  if (current) {
    *root = *current;
    return Status::OK();
  }
  // Every entry gone: the empty tree.
  git_oid empty;
  Status added = objects->add(GIT_OBJECT_TREE, std::string_view(), &empty);
  if (added.ok()) std::memcpy(root->data(), empty.id, root->size());
  return added;
}

}  // namespace lindenmoor
