// Git's index file, version 2: reading it whole into memory, changing
// entries, and writing it back without extensions. Entries stay sorted by
// name (bytewise), then stage.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The entries stay in the bytes they were read in: parsing checks them and
// notes where each one lies, and writing copies the unchanged ones in runs,
// so that a large index costs little more than its checksums.
class GitIndex {
 public:
  // Parses index file bytes, which the index keeps. Fails with "unsupported
  // version" for any version but 2, and with the index's own failure texts
  // otherwise; the index is empty then.
  Status parse(std::string bytes);

  // The file bytes: header, entries, no extensions, SHA-1 trailer.
  std::string serialize() const;
  // The same bytes in pieces, in order, without gathering them.
  void serialize(const std::function<void(std::string_view piece)>& sink) const;

  // Every entry, in order (a copy: the index holds them in their file form).
  std::vector<IndexEntry> entries() const;

  // The entry at position i, 0 <= i < size(), field by field.
  size_t size() const { return records_.size(); }
  std::string_view pathAt(size_t i) const { return records_[i].path(); }
  uint32_t modeAt(size_t i) const;
  int stageAt(size_t i) const;
  const unsigned char* oidAt(size_t i) const;

  // The entry's modification time (seconds, nanoseconds) and size as its
  // stat data holds them.
  std::pair<uint32_t, uint32_t> mtimeAt(size_t i) const;
  uint32_t sizeAt(size_t i) const;

  // Sets the entry's size to 0, so that git looks at the file's content
  // before calling it unchanged (git's "smudging" of a racily clean entry).
  void smudge(size_t i);

  // The stage-0 entry of path, if there is one.
  std::optional<IndexEntry> find(std::string_view path) const;
  bool contains(std::string_view path) const;

  // Puts a stage-0 entry in place of every stage of its path, and drops the
  // entries that its path now replaces: a file where a directory's entries
  // were, or a file standing where one of its parent directories goes.
  void add(IndexEntry entry);

  // Removes every stage of path; false when there was none.
  bool remove(std::string_view path);

  // Back to the entries as they were parsed.
  void discardChanges();

  // Whether the file read carried extensions (which the written index drops).
  bool hadExtensions() const { return hadExtensions_; }

 private:
  // One entry in its file form: 62 bytes of fields, the name, NUL padding.
  struct Record {
    char* data;
    uint32_t nameLength;
    uint32_t size;  // padding included
    std::string_view path() const { return {data + kFieldsSize, nameLength}; }
  };
  static constexpr size_t kFieldsSize = 62;

  Status walkEntries(uint32_t count, size_t* end);
  size_t lowerBound(std::string_view path) const;
  size_t endOfPath(size_t first, std::string_view path) const;

  std::string file_;            // the bytes parsed
  std::deque<std::string> added_;  // the file forms of entries added since
  std::vector<Record> records_;
  uint32_t parsedCount_ = 0;
  bool hadExtensions_ = false;
};

// Fills the stat fields of an entry from lstat data, truncated to 32 bits
// as the index format holds them.
void fillStatFields(const struct stat& info, IndexEntry* entry);

}  // namespace lindenmoor
