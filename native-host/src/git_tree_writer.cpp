#include "git_tree_writer.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "sha1.h"

namespace lindenmoor {

namespace {

// A tree records only whether a file is executable; other permission bits
// an old index may carry are not git modes.
uint32_t treeMode(uint32_t indexMode) {
  if ((indexMode & 0170000) == 0100000) return (indexMode & 0100) ? kModeExecutable : kModeFile;
  return indexMode;
}

std::string_view modeText(uint32_t mode, char (&buffer)[16]) {
  switch (mode) {
    case kModeFile: return "100644 ";
    case kModeExecutable: return "100755 ";
    case kModeLink: return "120000 ";
    case kModeGitlink: return "160000 ";
    case kModeTree: return "40000 ";
  }
  int length = std::snprintf(buffer, sizeof buffer, "%o ", mode);
  return std::string_view(buffer, static_cast<size_t>(length));
}

void appendEntry(uint32_t mode, std::string_view name, const unsigned char* oid, std::string* out) {
  char buffer[16];
  out->append(modeText(mode, buffer));
  out->append(name);
  out->push_back('\0');
  out->append(reinterpret_cast<const char*>(oid), 20);
}

// Index order (full names, bytewise) is already tree order: a directory's
// entries all share "name/", which sorts just where git places a directory.
class TreeWriter {
 public:
  TreeWriter(git_odb* odb, const std::vector<IndexEntry>& entries) : odb_(odb), entries_(entries) {}

  // Writes the tree of entries [begin, end), whose names all start with a
  // prefix of prefixLength bytes.
  Status write(size_t begin, size_t end, size_t prefixLength, git_oid* out) {
    std::string data;
    for (size_t i = begin; i < end;) {
      const IndexEntry& entry = entries_[i];
      if (entry.stage() != 0) return Status::Failure(std::string(kUnmergedEntries));
      std::string_view rest = std::string_view(entry.path).substr(prefixLength);
      size_t slash = rest.find('/');
      if (slash == std::string_view::npos) {
        appendEntry(treeMode(entry.mode), rest, entry.oid, &data);
        ++i;
        continue;
      }
      std::string_view directory = rest.substr(0, slash + 1);  // with its "/"
      size_t next = i + 1;
      while (next < end &&
             std::string_view(entries_[next].path).substr(prefixLength, directory.size()) == directory) {
        ++next;
      }
      git_oid subtree;
      Status written = write(i, next, prefixLength + directory.size(), &subtree);
      if (!written.ok()) return written;
      appendEntry(kModeTree, directory.substr(0, slash), subtree.id, &data);
      i = next;
    }
    return store(data, out);
  }

 private:
  // Most trees of a page's commit are those of its parent: they are hashed
  // here and only the missing ones are handed to the object database.
  Status store(const std::string& data, git_oid* out) {
    std::string header = "tree " + std::to_string(data.size());
    header.push_back('\0');
    Sha1Digest id = sha1(header, data);
    std::memcpy(out->id, id.data(), id.size());
    if (git_odb_exists(odb_, out)) return Status::OK();
    int rc = git_odb_write(out, odb_, data.data(), data.size(), GIT_OBJECT_TREE);
    if (rc != 0) return libgit2Failure(rc);
    return Status::OK();
  }

  git_odb* odb_;
  const std::vector<IndexEntry>& entries_;
};

}  // namespace

Status writeIndexTree(git_odb* odb, const GitIndex& index, git_oid* out) {
  TreeWriter writer(odb, index.entries());
  return writer.write(0, index.entries().size(), 0, out);
}

}  // namespace lindenmoor
