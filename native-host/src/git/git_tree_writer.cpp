#include "git_tree_writer.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "git_index_file.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kTreeType = "tree";
constexpr std::string_view kTreeModeText = "40000";
constexpr std::string_view kInvalidMode = "invalid entry mode";
constexpr std::string_view kTreeIdMismatch = "tree written under an unexpected identifier";

struct BuiltTree {
  std::string_view name;         // in its parent; empty for the root
  std::string content;           // the tree object's bytes
  ObjectId id{};
  std::vector<size_t> subtrees;  // indices of the trees of its subdirectories
};

// The mode a tree entry gets for an index entry's mode, as git writes it.
bool treeModeText(uint32_t mode, std::string_view* text) {
  switch (mode & kModeTypeMask) {
    case kModeRegular: *text = (mode & kModeExecutableBit) ? "100755" : "100644"; return true;
    case kModeLink: *text = "120000"; return true;
    case kModeGitlink: *text = "160000"; return true;
    case kModeTree: *text = kTreeModeText; return true;
    default: return false;
  }
}

void appendTreeEntry(std::string_view mode, std::string_view name, const unsigned char* id,
                     std::string* content) {
  content->append(mode);
  content->push_back(' ');
  content->append(name);
  content->push_back('\0');
  content->append(reinterpret_cast<const char*>(id), 20);
}

// Hashes every directory's tree in one pass over the sorted entries. The
// index order of whole paths is the tree order of each directory's entries
// (a directory "a" holds paths beginning "a/", which sort where git's tree
// order puts "a/"), so each tree's entries are appended in order.
class TreeHasher {
 public:
  // The trees come out children first; the root is the last one.
  Status build(std::span<const TreeSourceEntry> entries, std::vector<BuiltTree>* trees) {
    trees_ = trees;
    open_.push_back(OpenTree{});
    for (const TreeSourceEntry& entry : entries) {
      if (entry.stage != 0) return Status::Failure(std::string(kUnmergedIndex));
      std::string_view mode;
      if (!treeModeText(entry.mode, &mode)) return Status::Failure(std::string(kInvalidMode));
      std::string_view path = entry.path;
      // A sparse index's directory entry ("dir/") is the whole tree of dir.
      if ((entry.mode & kModeTypeMask) == kModeTree) {
        if (!path.ends_with('/') || path.size() < 2) return Status::Failure(std::string(kInvalidMode));
        path.remove_suffix(1);
      }
      size_t slash = path.rfind('/');
      std::string_view directory = slash == std::string_view::npos ? "" : path.substr(0, slash);
      std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
      enter(directory);
      appendTreeEntry(mode, name, entry.id, &open_.back().tree.content);
    }
    while (open_.size() > 1) close();
    finish(std::move(open_.back().tree));
    open_.clear();
    return Status::OK();
  }

 private:
  struct OpenTree {
    std::string_view path;  // "" for the root
    BuiltTree tree;
  };

  static bool within(std::string_view directory, std::string_view tree) {
    if (tree.empty()) return true;
    return directory.starts_with(tree) &&
           (directory.size() == tree.size() || directory[tree.size()] == '/');
  }

  // Closes the trees the directory is not in and opens the ones it is in.
  void enter(std::string_view directory) {
    if (directory == open_.back().path) return;  // most entries: the last one's directory
    while (!within(directory, open_.back().path)) close();
    std::string_view current = open_.back().path;
    size_t start = current.empty() ? 0 : current.size() + 1;
    while (start < directory.size()) {
      size_t end = directory.find('/', start);
      if (end == std::string_view::npos) end = directory.size();
      open_.push_back(OpenTree{directory.substr(0, end), BuiltTree{}});
      start = end + 1;
    }
  }

  size_t finish(BuiltTree tree) {
    tree.id = hashGitObject(kTreeType, tree.content, &hasher_);
    trees_->push_back(std::move(tree));
    return trees_->size() - 1;
  }

  void close() {
    std::string_view path = open_.back().path;
    size_t slash = path.rfind('/');
    std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    open_.back().tree.name = name;
    size_t index = finish(std::move(open_.back().tree));
    open_.pop_back();
    BuiltTree& parent = open_.back().tree;
    appendTreeEntry(kTreeModeText, name, (*trees_)[index].id.data(), &parent.content);
    parent.subtrees.push_back(index);
  }

  Sha1Hasher hasher_;
  std::vector<OpenTree> open_;
  std::vector<BuiltTree>* trees_ = nullptr;
};

// The subtrees of a base tree by name. A base tree that cannot be read gives
// none, so everything below it is written: never wrong, only slower.
std::unordered_map<std::string, git_oid> baseSubtrees(git_odb* odb, const git_oid* base) {
  std::unordered_map<std::string, git_oid> subtrees;
  git_odb_object* object = nullptr;
  if (git_odb_read(&object, odb, base) != 0) return subtrees;
  if (git_odb_object_type(object) == GIT_OBJECT_TREE) {
    std::string_view data(static_cast<const char*>(git_odb_object_data(object)),
                          git_odb_object_size(object));
    while (!data.empty()) {
      size_t space = data.find(' ');
      size_t nul = data.find('\0');
      if (space == std::string_view::npos || nul == std::string_view::npos || nul < space ||
          data.size() - nul - 1 < 20) {
        break;
      }
      if (data.substr(0, space) == kTreeModeText) {
        git_oid id;
        std::memcpy(id.id, data.data() + nul + 1, 20);
        subtrees.emplace(std::string(data.substr(space + 1, nul - space - 1)), id);
      }
      data.remove_prefix(nul + 21);
    }
  }
  git_odb_object_free(object);
  return subtrees;
}

// Writes the tree and, below it, every subtree that differs from base's
// subtree of the same name.
Status writeChanged(git_odb* odb, LooseObjectBatch* objects, const std::vector<BuiltTree>& trees,
                    size_t index, const git_oid* base) {
  const BuiltTree& tree = trees[index];
  if (base != nullptr && std::memcmp(base->id, tree.id.data(), 20) == 0) return Status::OK();
  git_oid written;
  Status added = objects->add(GIT_OBJECT_TREE, tree.content, &written);
  if (!added.ok()) return added;
  if (std::memcmp(written.id, tree.id.data(), 20) != 0) {
    return Status::Failure(std::string(kTreeIdMismatch));
  }
  std::unordered_map<std::string, git_oid> baseChildren;
  if (base != nullptr) baseChildren = baseSubtrees(odb, base);
  for (size_t child : tree.subtrees) {
    auto found = baseChildren.find(std::string(trees[child].name));
    Status status = writeChanged(odb, objects, trees, child,
                                 found == baseChildren.end() ? nullptr : &found->second);
    if (!status.ok()) return status;
  }
  return Status::OK();
}

}  // namespace

Status writeIndexTrees(git_odb* odb, LooseObjectBatch* objects,
                       std::span<const TreeSourceEntry> entries, const git_oid* base,
                       git_oid* root) {
  std::vector<BuiltTree> trees;
  TreeHasher hasher;
  Status built = hasher.build(entries, &trees);
  if (!built.ok()) return built;
  Status written = writeChanged(odb, objects, trees, trees.size() - 1, base);
  if (!written.ok()) return written;
  std::memcpy(root->id, trees.back().id.data(), 20);
  return Status::OK();
}

}  // namespace lindenmoor
