// Git's index file, versions 2, 3 and 4: reading it whole into memory,
// changing entries, and writing it back in the version it had (version 3
// where entries carry extended flags, 2 where none does; version 4 with its
// path prefix compression). Of the optional extensions, the resolve-undo
// record ("REUC") is kept as it was and a cache tree ("TREE") is written
// when one is given; the others are dropped. Of the mandatory ones, a sparse index's "sdir" is kept with its directory
// entries, and a split index ("link") is joined with its shared index and
// written back whole (git splits it again where core.splitIndex says so).
// Entries stay sorted by
// name (bytewise), then stage. Also the git modes of entries and where each
// field of an entry lies in the file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git_checksum_checkpoints.h"
#include "git_file_bytes.h"
#include "git_object_hash.h"
#include "git_split_index.h"
#include "status.h"

namespace lindenmoor {

struct IndexEntry {
  uint32_t ctimeSeconds = 0, ctimeNanoseconds = 0;
  uint32_t mtimeSeconds = 0, mtimeNanoseconds = 0;
  uint32_t dev = 0, ino = 0, mode = 0, uid = 0, gid = 0, size = 0;
  unsigned char oid[20] = {};
  uint16_t flags = 0;  // assume-valid and stage bits; the name length is derived
  uint16_t extendedFlags = 0;  // skip-worktree and intent-to-add
  std::string path;

  int stage() const { return (flags >> 12) & 3; }
  bool intentToAdd() const;
};

// Extended flags of an entry (index versions 3 and 4).
inline constexpr uint16_t kSkipWorktree = 0x4000;
inline constexpr uint16_t kIntentToAdd = 0x2000;

// Git modes of index and tree entries: the type bits, and for a regular
// file whether it is executable.
inline constexpr uint32_t kModeTypeMask = 0170000;
inline constexpr uint32_t kModeRegular = 0100000;  // the type bits of both file modes
inline constexpr uint32_t kModeExecutableBit = 0100;
inline constexpr uint32_t kModeFile = 0100644;
inline constexpr uint32_t kModeExecutable = 0100755;
inline constexpr uint32_t kModeLink = 0120000;
inline constexpr uint32_t kModeGitlink = 0160000;
inline constexpr uint32_t kModeTree = 040000;  // also a sparse index's directory entry

// An entry in the file: ten 32-bit fields (ctime seconds and nanoseconds,
// mtime seconds and nanoseconds, dev, ino, mode, uid, gid, size), the 20
// bytes of the object identifier, 16 bits of flags, then the name, padded
// with NULs to a multiple of 8 bytes (versions 3 and 4: two bytes of extended
// flags before the name when the flags say so; version 4: the name compressed
// and not padded). The offsets from the entry's start:
inline constexpr size_t kEntryCtimeOffset = 0;  // seconds, then nanoseconds
inline constexpr size_t kEntryMtimeOffset = 8;  // seconds, then nanoseconds
inline constexpr size_t kEntryModeOffset = 24;
inline constexpr size_t kEntrySizeOffset = 36;
inline constexpr size_t kEntryOidOffset = 40;
inline constexpr size_t kEntryFlagsOffset = 60;
inline constexpr size_t kEntryNameOffset = 62;  // the fields' size

inline constexpr std::string_view kUnsupportedVersion = "unsupported version";

// The entries stay in the bytes they were read in: parsing checks them and
// notes where each one lies, and writing copies the unchanged ones in runs,
// so that a large index costs little more than its checksums.
class GitIndex {
 public:
  // Parses index file bytes, which the index keeps. Fails with "unsupported
  // version" for versions other than 2, 3 and 4, and with the index's own
  // failure texts otherwise; the index is empty then. An all-zero trailer
  // (index.skipHash) is taken as git takes it: the checksum was not computed.
  // A split index must then be joined with its shared index.
  Status parse(std::string bytes);
  Status parse(FileBytes bytes);

  // Whether the index parsed is split and waits for joinShared().
  bool split() const { return split_ && !joined_; }
  // The shared index's file name in the repository directory
  // ("sharedindex.<hex>"), or empty when the split index needs none.
  std::string sharedIndexName() const;
  // Builds the whole index from the shared index's file bytes (ignored when
  // sharedIndexName() is empty) and the split index's own entries, as git
  // does; the index is written whole from then on.
  Status joinShared(FileBytes sharedBytes);

  // The version the file had (2 for a new index) and the one it is written in.
  uint32_t version() const { return version_; }
  // The version of an index that was not parsed (there was no file): 2, 3
  // or 4.
  void setNewVersion(uint32_t version) { version_ = version; }
  uint32_t writtenVersion() const;

  // The file bytes: header, entries, "sdir" for a sparse index, SHA-1 trailer.
  std::string serialize() const;
  // The same bytes in pieces, in order, without gathering them.
  void serialize(const std::function<void(std::string_view piece)>& sink) const;

  // The same bytes but the trailer as pieces in order, each either bytes of
  // the file read or kept in held; and, apart, the trailer of a file of
  // those pieces: one thread may write the pieces while another computes
  // the checksum. The index must not change in between.
  struct Pieces {
    std::vector<std::string_view> pieces;
    std::deque<std::string> held;
  };
  void layOut(Pieces* out) const;
  ObjectId checksum(const Pieces& laidOut) const;
  // Has the checksum's states over the file read, up to where the changes
  // so far depart from it, worked out ahead on a thread of their own (for a
  // large file), for checksum() to take up from. The index may still change.
  void hashAhead() { checkpoints_.hashAhead(); }

  // Every entry, in order (a copy: the index holds them in their file form).
  std::vector<IndexEntry> entries() const;

  // The entry at position i, 0 <= i < size(), field by field.
  size_t size() const { return records_.size(); }
  std::string_view pathAt(size_t i) const { return records_[i].path; }
  uint32_t modeAt(size_t i) const;
  int stageAt(size_t i) const;
  const unsigned char* oidAt(size_t i) const;
  uint16_t extendedFlagsAt(size_t i) const;

  // The entry's modification time (seconds, nanoseconds) and size as its
  // stat data holds them.
  std::pair<uint32_t, uint32_t> mtimeAt(size_t i) const;
  // The latest modification time (seconds, nanoseconds) of the entries read
  // from the file (or files, split); entries added since do not count.
  std::pair<uint32_t, uint32_t> newestMtime() const;
  uint32_t sizeAt(size_t i) const;

  // Sets the entry's size to 0, so that git looks at the file's content
  // before calling it unchanged (git's "smudging" of a racily clean entry).
  void smudge(size_t i);

  // Whether an entry is unmerged (of stage 1, 2 or 3).
  bool hasUnmergedEntries() const;

  // The stage-0 entry of path, if there is one.
  std::optional<IndexEntry> find(std::string_view path) const;
  bool contains(std::string_view path) const;
  // The first position whose entry sorts at or after path.
  size_t lowerBound(std::string_view path) const;

  // The entry standing where a parent directory of path goes: a file, a
  // link or a submodule named like the directory, or a sparse index's
  // directory entry ("dir/") that holds path. size() when there is none.
  size_t parentEntry(std::string_view path) const;

  // Puts a stage-0 entry in place of every stage of its path, and drops the
  // entries that its path now replaces: a file where a directory's entries
  // were, or a file standing where one of its parent directories goes (the
  // caller checks that those are plain files or links). The new entry has
  // no extended flags: staging a path makes it a real, checked-out entry.
  void add(IndexEntry entry);

  // Removes every stage of path; false when there was none.
  bool remove(std::string_view path);

  // Back to the entries as they were parsed.
  void discardChanges();

  // Whether the file read carried optional extensions (which the written
  // index drops).
  bool hadExtensions() const { return hadExtensions_; }

  // The payload of the cache tree ("TREE") read, empty when there was none.
  std::string_view cacheTree() const { return cacheTree_; }
  // The cache tree that the written index carries, valid for its entries
  // as they are when it is written; without one it carries none.
  void setCacheTree(std::string payload) { newCacheTree_ = std::move(payload); }

  // Whether the index is sparse: it holds directory entries ("sdir").
  bool sparse() const { return sparse_; }

  // Whether parse() refused the index for entries out of order or listed
  // twice, which git reads (only git fsck refuses them) but this index
  // cannot change: it finds entries by binary search.
  bool refusedForOrder() const { return disordered_ && !split_; }

 private:
  // One entry: its fields (62 bytes, 64 with extended flags) and, when it
  // comes from the file, its bytes there (name, padding or the version 4
  // prefix-compressed name); an entry added since has the version 2 form.
  struct Record {
    char* data;
    std::string_view path;
    uint32_t size;  // the entry's bytes in its source form
    uint8_t fieldsSize;
    bool fromFile;
  };

  Status walkEntries(uint32_t count, size_t* end);
  Status joinRecords();
  Record storedRecord(const IndexEntry& entry);
  Status walkExtensions(std::string_view extensions);
  char* storePath(std::string_view prefix, std::string_view suffix);
  void emitEntries(const std::function<void(std::string_view)>& emit) const;
  void emitBody(const std::function<void(std::string_view)>& emit) const;
  bool inFileRead(std::string_view piece) const;
  void changesAt(size_t position);
  size_t endOfPath(size_t first, std::string_view path) const;

  FileBytes file_;              // the bytes parsed
  // The checksum's states over the file read (none when it had no
  // checksum): writing takes the checksum up where the new bytes depart
  // from the file's.
  mutable ChecksumCheckpoints checkpoints_;
  std::deque<std::string> added_;  // the file forms of entries added since
  std::vector<std::unique_ptr<char[]>> pathBlocks_;  // version 4's decoded names
  char* pathBlockNext_ = nullptr;
  size_t pathBlockFree_ = 0;
  std::vector<Record> records_;
  uint32_t parsedCount_ = 0;
  uint32_t version_ = 2;
  bool hadExtensions_ = false;
  bool sparse_ = false;
  bool split_ = false;
  bool joined_ = false;
  bool strippedNames_ = false;  // entries without names, as a split index has
  bool disordered_ = false;     // as the entries of a split index may be
  bool unmergedSeen_ = false;   // an entry read was unmerged
  std::pair<uint32_t, uint32_t> newestMtime_{0, 0};
  std::string_view cacheTree_;  // extensions' payloads in the bytes read
  std::string_view resolveUndo_;
  std::optional<std::string> newCacheTree_;
  SplitLink link_;
  std::unique_ptr<GitIndex> shared_;
};

// Fills the stat fields of an entry from lstat data, truncated to 32 bits
// as the index format holds them.
void fillStatFields(const struct stat& info, IndexEntry* entry);

}  // namespace lindenmoor
