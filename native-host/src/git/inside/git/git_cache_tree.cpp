#include "git_cache_tree.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "git_index_file.h"
#include "git_tree_edit.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kBadCacheTree = "malformed index: cache tree extension";
constexpr std::string_view kTreeType = "tree";
constexpr size_t kMaxDepth = 4096;  // bounds the recursion on a forged extension

// Git keeps and writes a directory's subdirectories ordered by the length of
// their names first, then by their bytes.
bool gitSubtreeOrder(const CacheTree::Node& a, const CacheTree::Node& b) {
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

bool readNumber(std::string_view* data, char end, int64_t* value) {
  size_t stop = data->find(end);
  if (stop == std::string_view::npos || stop == 0) return false;
  auto [ptr, ec] = std::from_chars(data->data(), data->data() + stop, *value);
  if (ec != std::errc() || ptr != data->data() + stop) return false;
  data->remove_prefix(stop + 1);
  return true;
}

// One directory and, after it, its subdirectories: "<name>\0<count>
// <subdirectories>\n", the 20 bytes of the tree when count is not -1.
bool parseNode(std::string_view* data, size_t depth, CacheTree::Node* node) {
  size_t nul = data->find('\0');
  if (nul == std::string_view::npos || depth > kMaxDepth) return false;
  node->name.assign(data->substr(0, nul));
  data->remove_prefix(nul + 1);
  int64_t count = 0, subtrees = 0;
  if (!readNumber(data, ' ', &count) || !readNumber(data, '\n', &subtrees)) return false;
  if (count < -1 || count > INT32_MAX || subtrees < 0 ||
      static_cast<uint64_t>(subtrees) > data->size()) {
    return false;
  }
  node->entryCount = static_cast<int32_t>(count);
  if (count >= 0) {
    if (data->size() < kObjectIdSize) return false;
    std::memcpy(node->id.data(), data->data(), kObjectIdSize);
    data->remove_prefix(kObjectIdSize);
  }
  node->children.resize(static_cast<size_t>(subtrees));
  for (CacheTree::Node& child : node->children) {
    if (!parseNode(data, depth + 1, &child)) return false;
  }
  return true;
}

void serializeNode(const CacheTree::Node& node, std::string* out) {
  out->append(node.name);
  out->push_back('\0');
  out->append(std::to_string(node.entryCount));
  out->push_back(' ');
  out->append(std::to_string(node.children.size()));
  out->push_back('\n');
  if (node.valid()) out->append(reinterpret_cast<const char*>(node.id.data()), node.id.size());
  std::vector<const CacheTree::Node*> ordered;
  ordered.reserve(node.children.size());
  for (const CacheTree::Node& child : node.children) ordered.push_back(&child);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return gitSubtreeOrder(*a, *b); });
  for (const CacheTree::Node* child : ordered) serializeNode(*child, out);
}

CacheTree::Node* findChild(CacheTree::Node* node, std::string_view name) {
  for (CacheTree::Node& child : node->children) {
    if (child.name == name) return &child;
  }
  return nullptr;
}

void invalidateAll(CacheTree::Node* node) {
  node->entryCount = -1;
  for (CacheTree::Node& child : node->children) invalidateAll(&child);
}

// Hashes the directory whose entries are [first, last) of entries, each
// beginning with the directory's path and a slash (prefixSize bytes).
class Updater {
 public:
  explicit Updater(const TreeSource& entries) : entries_(entries) {}

  void update(CacheTree::Node* node, size_t prefixSize, size_t first, size_t last) {
    if (node->valid() && static_cast<size_t>(node->entryCount) == last - first) return;
    std::vector<CacheTree::Node> children;
    std::string content;
    bool known = true;
    // The directory's old subdirectories by name, looked up as the entries
    // come to each: a directory of a thousand would cost a million
    // comparisons one by one.
    std::vector<CacheTree::Node*> old;
    old.reserve(node->children.size());
    for (CacheTree::Node& child : node->children) old.push_back(&child);
    std::sort(old.begin(), old.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
    for (size_t i = first; i < last;) {
      TreeSourceEntry entry = entries_.entryAt(i);
      std::string_view rest = entry.path.substr(prefixSize);
      size_t slash = rest.find('/');
      // No tree (nor cache tree) holds a name with a NUL in it.
      if (rest.substr(0, slash).find('\0') != std::string_view::npos) {
        known = false;
        i = slash == std::string_view::npos ? i + 1
                                            : endOfDirectory(entry.path.substr(0, prefixSize + slash + 1), i, last, 0);
        continue;
      }
      if (slash == std::string_view::npos) {
        std::string_view mode;
        if (entry.stage != 0 || !treeModeText(entry.mode, &mode) ||
            (entry.mode & kModeTypeMask) == kModeTree || (entry.extendedFlags & kIntentToAdd)) {
          known = false;
        } else {
          appendTreeEntry(mode, rest, entry.id, &content);
        }
        ++i;
        continue;
      }
      std::string_view name = rest.substr(0, slash);
      std::string_view below = entry.path.substr(0, prefixSize + slash + 1);
      auto found = std::lower_bound(old.begin(), old.end(), name,
                                    [](const auto* child, std::string_view n) { return child->name < n; });
      const bool wasThere = found != old.end() && (*found)->name == name;
      const size_t count = wasThere && (*found)->valid() ? static_cast<size_t>((*found)->entryCount) : 0;
      size_t end = endOfDirectory(below, i, last, count);
      CacheTree::Node child;
      child.name = name;
      // The old node's name stays, for the lookups still to come.
      if (wasThere) {
        child.entryCount = (*found)->entryCount;
        child.id = (*found)->id;
        child.children = std::move((*found)->children);
      }
      if (rest.size() == slash + 1) {
        // A sparse index's entry for a whole directory: no tree is hashed
        // from it here.
        invalidateAll(&child);
        known = false;
      } else {
        update(&child, below.size(), i, end);
      }
      if (child.valid()) {
        appendTreeEntry(kTreeModeText, name, child.id.data(), &content);
      } else {
        known = false;
      }
      children.push_back(std::move(child));
      i = end;
    }
    node->children = std::move(children);
    node->entryCount = known ? static_cast<int32_t>(last - first) : -1;
    if (known) node->id = hashGitObject(kTreeType, content, &hasher_);
  }

 private:
  // The first position from first on whose path does not begin with
  // directory (which ends in a slash): the entries below it are together.
  // Most directories hold as many entries as the cache tree read says
  // (count, when it knows): two looks tell, where a search of a large
  // index would touch entries all over it.
  size_t endOfDirectory(std::string_view directory, size_t first, size_t last, size_t count) const {
    if (count > 0 && count <= last - first &&
        entries_.entryAt(first + count - 1).path.starts_with(directory) &&
        (first + count == last || !entries_.entryAt(first + count).path.starts_with(directory))) {
      return first + count;
    }
    size_t low = first, high = last;
    while (low < high) {
      size_t middle = low + (high - low) / 2;
      if (entries_.entryAt(middle).path.starts_with(directory)) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return low;
  }

  const TreeSource& entries_;
  Sha1Hasher hasher_;
};

Status keepNode(CacheTree::Node* node, const ObjectId* commitTree, const CacheTree::TreeReader& read) {
  if (commitTree != nullptr && node->valid() && node->id == *commitTree) return Status::OK();
  node->entryCount = -1;
  if (node->children.empty()) return Status::OK();
  std::string bytes;
  std::vector<TreeItem> items;
  if (commitTree != nullptr) {
    Status got = read(*commitTree, &bytes);
    if (got.ok()) got = parseTreeItems(bytes, &items);
    if (!got.ok()) return got;
  }
  for (CacheTree::Node& child : node->children) {
    auto item = std::find_if(items.begin(), items.end(), [&child](const TreeItem& item) {
      return item.isTree() && item.name == child.name;
    });
    ObjectId id{};
    if (item != items.end()) std::memcpy(id.data(), item->id, id.size());
    Status kept = keepNode(&child, item != items.end() ? &id : nullptr, read);
    if (!kept.ok()) return kept;
  }
  return Status::OK();
}

}  // namespace

Status CacheTree::parse(std::string_view payload, CacheTree* out) {
  Node root;
  if (!parseNode(&payload, 0, &root) || !payload.empty() || !root.name.empty()) {
    return Status::Failure(std::string(kBadCacheTree));
  }
  out->root_ = std::move(root);
  return Status::OK();
}

void CacheTree::invalidate(std::string_view path) {
  if (!root_) return;
  Node* node = &*root_;
  while (true) {
    node->entryCount = -1;
    size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    if (slash == std::string_view::npos) {
      std::erase_if(node->children, [name](const Node& child) { return child.name == name; });
      return;
    }
    node = findChild(node, name);
    if (node == nullptr) return;
    path.remove_prefix(slash + 1);
  }
}

void CacheTree::update(const TreeSource& entries) {
  if (!root_) root_.emplace(Node{});
  Updater(entries).update(&*root_, 0, 0, entries.count);
}

Status CacheTree::keepWhereEqual(const ObjectId& commitRoot, const TreeReader& read) {
  if (!root_) return Status::OK();
  return keepNode(&*root_, &commitRoot, read);
}

std::string CacheTree::serialize() const {
  std::string out;
  if (root_) serializeNode(*root_, &out);
  return out;
}

}  // namespace lindenmoor
