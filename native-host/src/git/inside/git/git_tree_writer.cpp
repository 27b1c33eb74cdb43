#include "git_tree_writer.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "git_index_file.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kTreeType = "tree";
constexpr std::string_view kInvalidMode = "invalid entry mode";
constexpr std::string_view kTreeIdMismatch = "tree written under an unexpected identifier";

// One directory's tree as hashed: its identifier, and where its index
// entries and subtrees lie, from which its bytes can be made again.
struct HashedTree {
  ObjectId id{};
  std::string_view path;   // the directory; empty for the root
  uint32_t firstEntry = 0;  // its entries are [firstEntry, endEntry) of the index
  uint32_t endEntry = 0;
  int32_t firstChild = -1;  // its subtrees in order, linked through nextSibling
  int32_t nextSibling = -1;

  std::string_view name() const { return path.substr(path.rfind('/') + 1); }
};

// The entry's path as a path of the tree: a sparse index's directory entry
// ("dir/", the whole tree of dir) without its slash.
bool ownPath(const TreeSourceEntry& entry, std::string_view* path) {
  *path = entry.path;
  if ((entry.mode & kModeTypeMask) != kModeTree) return true;
  if (!path->ends_with('/') || path->size() < 2) return false;
  path->remove_suffix(1);
  return true;
}

// The directory of an index path ("" at the top) and its last element.
std::pair<std::string_view, std::string_view> splitPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Hashes every directory's tree in one pass over the sorted entries. The
// index order of whole paths is the tree order of each directory's entries
// (a directory "a" holds paths beginning "a/", which sort where git's tree
// order puts "a/"), so each tree's entries are appended in order. The bytes
// of the open trees are built in one buffer per depth, kept from tree to
// tree, and each tree is hashed as it closes: a large index costs little
// more than hashing its trees' bytes, and no memory per entry.
class TreeHasher {
 public:
  // The trees come out children first; the root is the last one.
  Status build(const TreeSource& entries, std::vector<HashedTree>* trees) {
    trees_ = trees;
    open_.assign(1, OpenTree{});
    buffer(0).clear();
    for (size_t i = 0; i < entries.count; ++i) {
      TreeSourceEntry entry = entries.entryAt(i);
      if (entry.stage != 0) return Status::Failure(std::string(kUnmergedIndex));
      std::string_view mode;
      if (!treeModeText(entry.mode, &mode)) return Status::Failure(std::string(kInvalidMode));
      std::string_view path;
      if (!ownPath(entry, &path)) return Status::Failure(std::string(kInvalidMode));
      auto [directory, name] = splitPath(path);
      if (directory != open_.back().path) enter(directory, static_cast<uint32_t>(i));
      appendTreeEntry(mode, name, entry.id, &buffer(open_.size() - 1));
    }
    uint32_t end = static_cast<uint32_t>(entries.count);
    while (open_.size() > 1) close(end);
    finish(end);
    return Status::OK();
  }

 private:
  struct OpenTree {
    std::string_view path;  // "" for the root
    uint32_t firstEntry = 0;
    int32_t firstChild = -1;
    int32_t lastChild = -1;
  };

  std::string& buffer(size_t depth) {
    if (buffers_.size() <= depth) buffers_.resize(depth + 1);
    return buffers_[depth];
  }

  static bool within(std::string_view directory, std::string_view tree) {
    if (tree.empty()) return true;
    return directory.starts_with(tree) &&
           (directory.size() == tree.size() || directory[tree.size()] == '/');
  }

  // Closes the trees the directory is not in and opens the ones it is in,
  // from the entry at position first on.
  void enter(std::string_view directory, uint32_t first) {
    while (!within(directory, open_.back().path)) close(first);
    std::string_view current = open_.back().path;
    size_t start = current.empty() ? 0 : current.size() + 1;
    while (start < directory.size()) {
      size_t end = directory.find('/', start);
      if (end == std::string_view::npos) end = directory.size();
      open_.push_back(OpenTree{directory.substr(0, end), first});
      buffer(open_.size() - 1).clear();
      start = end + 1;
    }
  }

  // Hashes the innermost open tree, whose entries end before position end,
  // and gives its place among the trees.
  int32_t finish(uint32_t end) {
    const OpenTree& open = open_.back();
    HashedTree tree;
    tree.id = hashGitObject(kTreeType, buffer(open_.size() - 1), &hasher_);
    tree.path = open.path;
    tree.firstEntry = open.firstEntry;
    tree.endEntry = end;
    tree.firstChild = open.firstChild;
    trees_->push_back(tree);
    return static_cast<int32_t>(trees_->size() - 1);
  }

  void close(uint32_t end) {
    int32_t index = finish(end);
    open_.pop_back();
    OpenTree& parent = open_.back();
    const HashedTree& tree = (*trees_)[index];
    appendTreeEntry(kTreeModeText, tree.name(), tree.id.data(), &buffer(open_.size() - 1));
    if (parent.lastChild >= 0) {
      (*trees_)[parent.lastChild].nextSibling = index;
    } else {
      parent.firstChild = index;
    }
    parent.lastChild = index;
  }

  Sha1Hasher hasher_;
  std::vector<OpenTree> open_;
  std::vector<std::string> buffers_;
  std::vector<HashedTree>* trees_ = nullptr;
};

// The bytes of one hashed tree, made again from its own entries and its
// subtrees' identifiers (the entries below a subtree are skipped whole).
void treeContent(const TreeSource& entries, const std::vector<HashedTree>& trees,
                 const HashedTree& tree, std::string* content) {
  content->clear();
  size_t prefix = tree.path.empty() ? 0 : tree.path.size() + 1;
  int32_t child = tree.firstChild;
  for (uint32_t i = tree.firstEntry; i < tree.endEntry;) {
    TreeSourceEntry entry = entries.entryAt(i);
    std::string_view path;
    ownPath(entry, &path);  // checked when hashed
    std::string_view rest = path.substr(prefix);
    if (rest.find('/') == std::string_view::npos || child < 0) {
      std::string_view mode;
      treeModeText(entry.mode, &mode);  // checked when hashed
      appendTreeEntry(mode, rest, entry.id, content);
      ++i;
      continue;
    }
    const HashedTree& subtree = trees[child];
    appendTreeEntry(kTreeModeText, subtree.name(), subtree.id.data(), content);
    i = subtree.endEntry;
    child = subtree.nextSibling;
  }
}

// Writes the tree unless the repository holds it already, and then, below
// it, every subtree it does not hold. A tree the repository holds holds its
// subtrees too, as git takes it: a page that changes one file writes only
// the trees of the directories above it, whatever the size of the site.
Status writeMissing(LooseObjectBatch* objects, const TreeSource& entries,
                    const std::vector<HashedTree>& trees, const HashedTree& tree,
                    std::string* content) {
  if (objects->has(tree.id)) return Status::OK();
  treeContent(entries, trees, tree, content);
  git_oid written;
  Status added = objects->add(GIT_OBJECT_TREE, *content, &written);
  if (!added.ok()) return added;
  if (std::memcmp(written.id, tree.id.data(), 20) != 0) {
    return Status::Failure(std::string(kTreeIdMismatch));
  }
  for (int32_t child = tree.firstChild; child >= 0; child = trees[child].nextSibling) {
    Status status = writeMissing(objects, entries, trees, trees[child], content);
    if (!status.ok()) return status;
  }
  return Status::OK();
}

}  // namespace

bool treeModeText(uint32_t mode, std::string_view* text) {
  switch (mode & kModeTypeMask) {
    case kModeRegular: *text = (mode & kModeExecutableBit) ? "100755" : "100644"; return true;
    case kModeLink: *text = "120000"; return true;
    case kModeGitlink: *text = "160000"; return true;
    case kModeTree: *text = kTreeModeText; return true;
    default: return false;
  }
}

// Done for every entry of the index, so in one step.
void appendTreeEntry(std::string_view mode, std::string_view name, const unsigned char* id,
                     std::string* content) {
  size_t at = content->size();
  content->resize(at + mode.size() + name.size() + 22);
  char* out = content->data() + at;
  std::memcpy(out, mode.data(), mode.size());
  out += mode.size();
  *out++ = ' ';
  std::memcpy(out, name.data(), name.size());
  out += name.size();
  *out++ = '\0';
  std::memcpy(out, id, 20);
}

Status writeIndexTrees(LooseObjectBatch* objects, const TreeSource& entries, git_oid* root) {
  std::vector<HashedTree> trees;
  TreeHasher hasher;
  Status built = hasher.build(entries, &trees);
  if (!built.ok()) return built;
  std::string content;
  Status written = writeMissing(objects, entries, trees, trees.back(), &content);
  if (!written.ok()) return written;
  std::memcpy(root->id, trees.back().id.data(), 20);
  return Status::OK();
}

Status writeIndexTrees(LooseObjectBatch* objects, std::span<const TreeSourceEntry> entries,
                       git_oid* root) {
  TreeSource source{entries.size(), [entries](size_t i) { return entries[i]; }};
  return writeIndexTrees(objects, source, root);
}

}  // namespace lindenmoor
