// Git's index file, version 2: reading it whole into memory, changing
// entries, and writing it back without extensions. Entries stay sorted by
// name (bytewise), then stage.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace lindenmoor {

struct IndexEntry {
  uint32_t ctimeSeconds = 0, ctimeNanoseconds = 0;
  uint32_t mtimeSeconds = 0, mtimeNanoseconds = 0;
  uint32_t dev = 0, ino = 0, mode = 0, uid = 0, gid = 0, size = 0;
  unsigned char oid[20] = {};
  uint16_t flags = 0;  // assume-valid and stage bits; the name length is derived
  std::string path;

  int stage() const { return (flags >> 12) & 3; }
};

// Git modes of index and tree entries.
inline constexpr uint32_t kModeFile = 0100644;
inline constexpr uint32_t kModeExecutable = 0100755;
inline constexpr uint32_t kModeLink = 0120000;
inline constexpr uint32_t kModeGitlink = 0160000;
inline constexpr uint32_t kModeTree = 040000;

inline constexpr std::string_view kUnsupportedVersion = "unsupported version";

class GitIndex {
 public:
  // Parses index file bytes. Fails with "unsupported version" for any
  // version but 2, and with the index's own failure texts otherwise.
  Status parse(std::string_view bytes);

  // The file bytes: header, entries, no extensions, SHA-1 trailer.
  std::string serialize() const;

  const std::vector<IndexEntry>& entries() const { return entries_; }

  // The stage-0 entry of path, or null.
  const IndexEntry* find(std::string_view path) const;
  bool contains(std::string_view path) const;

  // Puts a stage-0 entry in place of every stage of its path, and drops the
  // entries that its path now replaces: a file where a directory's entries
  // were, or a file standing where one of its parent directories goes.
  void add(IndexEntry entry);

  // Removes every stage of path; false when there was none.
  bool remove(std::string_view path);

  // Whether the file read carried extensions (which the written index drops).
  bool hadExtensions() const { return hadExtensions_; }

 private:
  size_t lowerBound(std::string_view path) const;

  std::vector<IndexEntry> entries_;
  bool hadExtensions_ = false;
};

// Fills the stat fields of an entry from lstat data, truncated to 32 bits
// as the index format holds them.
void fillStatFields(const struct stat& info, IndexEntry* entry);

}  // namespace lindenmoor
