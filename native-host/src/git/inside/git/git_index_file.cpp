#include "git_index_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "git_big_endian.h"
#include "git_object_hash.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kSignature = "DIRC";
constexpr size_t kHeaderSize = 12;
constexpr size_t kTrailerSize = 20;
constexpr size_t kExtendedFieldsSize = kEntryNameOffset + 2;  // the fields with extended flags
constexpr uint16_t kNameMask = 0x0fff;
constexpr uint16_t kExtendedFlag = 0x4000;
constexpr uint16_t kKeptFlags = 0xb000;  // assume-valid and stage
constexpr uint16_t kStageMask = 0x3000;
constexpr uint16_t kKnownExtendedFlags = kSkipWorktree | kIntentToAdd;
constexpr size_t kPathBlockSize = 1 << 16;

constexpr std::string_view kBadSignature = "malformed index signature file";
constexpr std::string_view kTooShort = "malformed index: file too short";
constexpr std::string_view kBadEntry = "malformed index: entry out of bounds";
constexpr std::string_view kBadOrder = "malformed index: entries out of order";
constexpr std::string_view kBadFlags = "malformed index: unknown entry flags";
constexpr std::string_view kBadExtension = "malformed index: extension out of bounds";
constexpr std::string_view kMandatoryExtension = "unsupported mandatory extension";
constexpr std::string_view kSparseDirectories = "sdir";
constexpr std::string_view kLink = "link";
constexpr std::string_view kCacheTree = "TREE";
constexpr std::string_view kResolveUndo = "REUC";
constexpr std::string_view kBadLink = "malformed index: link extension";

uint16_t get16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

void put32(uint32_t value, std::string* out) {
  char b[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
               static_cast<char>(value >> 8), static_cast<char>(value)};
  out->append(b, 4);
}

void put16(uint16_t value, std::string* out) {
  char b[2] = {static_cast<char>(value >> 8), static_cast<char>(value)};
  out->append(b, 2);
}

// Version 4's name prefix length: git's variable-length integer, in which
// each continuation adds one so that every value has a single encoding.
bool decodeVarint(std::string_view* data, uint64_t* value) {
  if (data->empty()) return false;
  unsigned char c = static_cast<unsigned char>((*data)[0]);
  data->remove_prefix(1);
  uint64_t v = c & 127;
  while (c & 128) {
    v += 1;
    if (v == 0 || (v >> 57) != 0 || data->empty()) return false;
    c = static_cast<unsigned char>((*data)[0]);
    data->remove_prefix(1);
    v = (v << 7) + (c & 127);
  }
  *value = v;
  return true;
}

void encodeVarint(uint64_t value, std::string* out) {
  unsigned char bytes[16];
  size_t pos = sizeof bytes - 1;
  bytes[pos] = value & 127;
  while (value >>= 7) bytes[--pos] = static_cast<unsigned char>(128 | (--value & 127));
  out->append(reinterpret_cast<const char*>(bytes + pos), sizeof bytes - pos);
}

// Fresh memory is faulted in a page at a time as it is first written, which
// costs the records of a large index more than parsing it: a block that
// large is made present at once (a hint, which older systems ignore).
constexpr size_t kPrefaultFrom = 1 << 20;

void prefault(void* start, size_t bytes) {
  if (bytes < kPrefaultFrom) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t begin = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

bool allZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// The offsets follow from the fields' order and sizes.
static_assert(kEntryModeOffset == kEntryCtimeOffset + 6 * 4 && kEntrySizeOffset == kEntryCtimeOffset + 9 * 4);
static_assert(kEntryOidOffset == kEntryCtimeOffset + 10 * 4);
static_assert(kEntryFlagsOffset == kEntryOidOffset + sizeof IndexEntry::oid);
static_assert(kEntryNameOffset == kEntryFlagsOffset + 2);

int stageOf(const char* fields) { return (get16(fields + kEntryFlagsOffset) >> 12) & 3; }

// The order of std::string_view::compare(), eight bytes at a time: names
// next to each other in an index share most of their first bytes.
int comparePaths(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x == y) continue;
    if constexpr (std::endian::native == std::endian::little) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
    }
    return x < y ? -1 : 1;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

size_t paddedSize(size_t fieldsSize, size_t nameLength) {
  return (fieldsSize + nameLength + 8) & ~size_t{7};
}

// The file form of an entry in versions 2 and 3.
std::string encodeEntry(const IndexEntry& e) {
  std::string out;
  size_t fieldsSize = e.extendedFlags != 0 ? kExtendedFieldsSize : kEntryNameOffset;
  out.reserve(paddedSize(fieldsSize, e.path.size()));
  for (uint32_t field : {e.ctimeSeconds, e.ctimeNanoseconds, e.mtimeSeconds, e.mtimeNanoseconds,
                         e.dev, e.ino, e.mode, e.uid, e.gid, e.size}) {
    put32(field, &out);
  }
  out.append(reinterpret_cast<const char*>(e.oid), sizeof e.oid);
  uint16_t nameLength = static_cast<uint16_t>(std::min<size_t>(e.path.size(), kNameMask));
  uint16_t extended = e.extendedFlags != 0 ? kExtendedFlag : 0;
  put16(static_cast<uint16_t>((e.flags & kKeptFlags) | extended | nameLength), &out);
  if (extended) put16(e.extendedFlags, &out);
  out.append(e.path);
  out.append(paddedSize(fieldsSize, e.path.size()) - fieldsSize - e.path.size(), '\0');
  return out;
}

size_t commonPrefix(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// From this size on, the old index's checksum states are computed beside
// the work of staging, on a thread of their own.
constexpr size_t kBackgroundChecksum = 1 << 20;

// The checksum of a new index file, taken up from the file read: while the
// bytes written are the file's own, at the same place and unchanged since it
// was read, they need no hashing. At the first byte that may differ the
// hash resumes from the last checkpoint before it, over the file's bytes up
// to there, and goes on over the new bytes. A page changes one entry of a
// large index, so about half the file is hashed on average, not all of it.
class ResumedChecksum {
 public:
  // file is the file read, never changed in place; checkpoints are its
  // checksum's states, none when it had no checksum.
  ResumedChecksum(std::string_view file, ChecksumCheckpoints& checkpoints)
      : file_(file), checkpoints_(checkpoints) {
    // The checkpoints cover the file without its trailer.
    shared_ = checkpoints.empty() ? 0 : file.size() - kTrailerSize;
    resumed_ = checkpoints.empty();
  }

  void update(std::string_view piece) {
    if (!resumed_) {
      size_t same = sameAsFile(piece);
      if (same == piece.size()) {
        written_ += same;
        return;
      }
      resumeAt(written_ + same);
      piece.remove_prefix(same);
      written_ += same;
    }
    hasher_.update(piece);
    written_ += piece.size();
  }

  ObjectId finish() {
    if (!resumed_) resumeAt(written_);
    return hasher_.finish();
  }

 private:
  // How many of the piece's first bytes are the file's at the place they
  // are written to: the file's own bytes in place are, without a look.
  size_t sameAsFile(std::string_view piece) const {
    if (written_ >= shared_) return 0;
    size_t n = std::min(piece.size(), shared_ - written_);
    const char* there = file_.data() + written_;
    if (piece.data() == there) return n;
    return static_cast<size_t>(std::mismatch(piece.data(), piece.data() + n, there).first -
                               piece.data());
  }

  void resumeAt(size_t at) {
    hasher_ = checkpoints_.stateAt(at);
    checkpoints_.halt();
    resumed_ = true;
  }

  std::string_view file_;
  ChecksumCheckpoints& checkpoints_;
  size_t shared_ = 0;   // the bytes of the file that new bytes may share
  size_t written_ = 0;
  bool resumed_ = false;
  Sha1Hasher hasher_;
};

}  // namespace

bool IndexEntry::intentToAdd() const { return (extendedFlags & kIntentToAdd) != 0; }

Status GitIndex::parse(std::string bytes) { return parse(FileBytes(std::move(bytes))); }

Status GitIndex::parse(FileBytes bytes) {
  checkpoints_.stop();
  file_ = std::move(bytes);
  added_.clear();
  records_.clear();
  pathBlocks_.clear();
  pathBlockNext_ = nullptr;
  pathBlockFree_ = 0;
  parsedCount_ = 0;
  version_ = 2;
  hadExtensions_ = sparse_ = split_ = joined_ = strippedNames_ = disordered_ = false;
  unmergedSeen_ = false;
  newestMtime_ = {0, 0};
  cacheTree_ = resolveUndo_ = std::string_view();
  newCacheTree_.reset();
  shared_.reset();
  std::string_view data = file_;
  if (data.size() < kHeaderSize + kTrailerSize) return Status::Failure(std::string(kTooShort));
  if (data.substr(0, 4) != kSignature) return Status::Failure(std::string(kBadSignature));
  uint32_t version = bigEndian32(data.data() + 4);
  if (version < 2 || version > 4) return Status::Failure(std::string(kUnsupportedVersion));
  version_ = version;
  std::string_view body = data.substr(0, data.size() - kTrailerSize);
  std::string_view trailer = data.substr(body.size());
  // As git reads an index, its checksum is not verified (git fsck does):
  // what does not parse is refused all the same. Its states are kept for
  // the new index's checksum, which takes up from them.
  if (!allZero(trailer)) checkpoints_.start(body, kBackgroundChecksum);
  uint32_t count = bigEndian32(data.data() + 8);
  // Each entry takes at least 64 bytes (version 4: 64 for a one-byte name),
  // which bounds a forged count.
  if (count > body.size() / 64) return Status::Failure(std::string(kBadEntry));
  size_t end = 0;
  Status walked = walkEntries(count, &end);
  if (walked.ok()) walked = walkExtensions(body.substr(end));
  // Only a split index may leave names out and list its entries in two runs.
  if (walked.ok() && !split_ && strippedNames_) walked = Status::Failure(std::string(kBadEntry));
  if (walked.ok() && !split_ && disordered_) walked = Status::Failure(std::string(kBadOrder));
  if (!walked.ok()) {
    records_.clear();
    return walked;
  }
  parsedCount_ = count;
  return Status::OK();
}

// Walks the extensions between the entries and the trailer. Optional ones
// (an upper-case first letter) are dropped. Of the mandatory ones, which
// change the meaning of the entries, "sdir" marks the directory entries of
// a sparse index and is written back with them; "link" makes the index a
// split one, and any other is unknown: the index cannot be handled then.
Status GitIndex::walkExtensions(std::string_view extensions) {
  size_t pos = 0;
  while (pos < extensions.size()) {
    if (extensions.size() - pos < 8) return Status::Failure(std::string(kBadExtension));
    std::string_view name = extensions.substr(pos, 4);
    uint32_t size = bigEndian32(extensions.data() + pos + 4);
    if (extensions.size() - pos - 8 < size) return Status::Failure(std::string(kBadExtension));
    if (name == kSparseDirectories) {
      sparse_ = true;
    } else if (name == kLink) {
      split_ = true;
      Status linked = parseSplitLink(extensions.substr(pos + 8, size), &link_);
      if (!linked.ok()) return linked;
    } else if (name[0] < 'A' || name[0] > 'Z') {
      return Status::Failure(std::string(kMandatoryExtension));
    } else {
      if (name == kCacheTree) cacheTree_ = extensions.substr(pos + 8, size);
      if (name == kResolveUndo) resolveUndo_ = extensions.substr(pos + 8, size);
      hadExtensions_ = true;
    }
    pos += 8 + size;
  }
  return Status::OK();
}

// Room for one decoded version 4 name, which stays where it is as long as
// the index does.
char* GitIndex::storePath(std::string_view prefix, std::string_view suffix) {
  size_t size = prefix.size() + suffix.size();
  if (pathBlocks_.empty() || pathBlockFree_ < size) {
    size_t blockSize = std::max(size, kPathBlockSize);
    pathBlocks_.emplace_back(new char[blockSize]);
    pathBlockNext_ = pathBlocks_.back().get();
    pathBlockFree_ = blockSize;
  }
  char* start = pathBlockNext_;
  // An empty view may carry no pointer at all, which memcpy must not get.
  if (!prefix.empty()) std::memcpy(start, prefix.data(), prefix.size());
  if (!suffix.empty()) std::memcpy(start + prefix.size(), suffix.data(), suffix.size());
  pathBlockNext_ += size;
  pathBlockFree_ -= size;
  return start;
}

// Checks the entries of the parsed file and notes where each one lies.
Status GitIndex::walkEntries(uint32_t count, size_t* end) {
  std::string_view body = std::string_view(file_).substr(0, file_.size() - kTrailerSize);
  records_.reserve(count);
  prefault(records_.data(), count * sizeof(Record));
  const bool compressed = version_ == 4;
  std::string_view previous;
  size_t pos = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (body.size() - pos < kEntryNameOffset + 2) return Status::Failure(std::string(kBadEntry));
    char* fields = file_.data() + pos;
    uint16_t flags = get16(fields + kEntryFlagsOffset);
    if (flags & kStageMask) unmergedSeen_ = true;
    std::pair<uint32_t, uint32_t> mtime{bigEndian32(fields + kEntryMtimeOffset),
                                        bigEndian32(fields + kEntryMtimeOffset + 4)};
    newestMtime_ = std::max(newestMtime_, mtime);
    size_t fieldsSize = kEntryNameOffset;
    // Git reads extended flags in any version, and writes version 3 for them.
    if (flags & kExtendedFlag) {
      if (get16(fields + kEntryNameOffset) & ~kKnownExtendedFlags) {
        return Status::Failure(std::string(kBadFlags));
      }
      fieldsSize = kExtendedFieldsSize;
    }
    std::string_view rest = body.substr(pos + fieldsSize);
    std::string_view path;
    size_t size = 0;
    if (compressed) {
      std::string_view name = rest;
      uint64_t strip = 0;
      if (!decodeVarint(&name, &strip) || strip > previous.size()) {
        return Status::Failure(std::string(kBadEntry));
      }
      size_t suffixLength = name.find('\0');
      if (suffixLength == std::string_view::npos) return Status::Failure(std::string(kBadEntry));
      std::string_view prefix = previous.substr(0, previous.size() - strip);
      std::string_view suffix = name.substr(0, suffixLength);
      path = std::string_view(storePath(prefix, suffix), prefix.size() + suffix.size());
      size = fieldsSize + (rest.size() - name.size()) + suffixLength + 1;
    } else {
      size_t nameLength = flags & kNameMask;
      if (nameLength == kNameMask) nameLength = rest.find('\0');
      if (nameLength == std::string_view::npos || nameLength >= rest.size() ||
          rest[nameLength] != '\0') {
        return Status::Failure(std::string(kBadEntry));
      }
      path = rest.substr(0, nameLength);
      size = paddedSize(fieldsSize, nameLength);
      if (body.size() - pos < size) return Status::Failure(std::string(kBadEntry));
    }
    if ((flags & kNameMask) != kNameMask && (flags & kNameMask) != path.size()) {
      return Status::Failure(std::string(kBadEntry));
    }
    // A split index leaves out the names of the entries it replaces, and
    // lists its new entries after them: whether that is what the index is
    // shows in its extensions, after the entries.
    if (path.empty()) strippedNames_ = true;
    if (i > 0) {
      const Record& before = records_.back();
      int byName = comparePaths(before.path, path);
      if (byName > 0 || (byName == 0 && stageOf(before.data) >= stageOf(fields))) {
        disordered_ = true;
      }
    }
    records_.push_back(Record{fields, path, static_cast<uint32_t>(size),
                              static_cast<uint8_t>(fieldsSize), true});
    previous = path;
    pos += size;
  }
  *end = pos;
  return Status::OK();
}

void GitIndex::discardChanges() {
  newCacheTree_.reset();
  records_.clear();
  added_.clear();
  pathBlocks_.clear();
  pathBlockNext_ = nullptr;
  pathBlockFree_ = 0;
  size_t end = 0;
  // The same entries were checked when parsed, so walking them again
  // cannot fail.
  if (parsedCount_ > 0) walkEntries(parsedCount_, &end).ignore();
  if (joined_) joinRecords().ignore();  // joined once already
}

std::pair<uint32_t, uint32_t> GitIndex::newestMtime() const {
  return shared_ ? std::max(newestMtime_, shared_->newestMtime_) : newestMtime_;
}

bool GitIndex::hasUnmergedEntries() const {
  // Staging only ever adds merged entries.
  if (!unmergedSeen_ && (!shared_ || !shared_->unmergedSeen_)) return false;
  return std::any_of(records_.begin(), records_.end(),
                     [](const Record& record) { return stageOf(record.data) != 0; });
}

uint32_t GitIndex::writtenVersion() const {
  if (version_ == 4) return 4;
  // As git does: version 3 only where an entry needs it.
  for (const Record& record : records_) {
    if (record.fieldsSize != kEntryNameOffset) return 3;
  }
  return 2;
}

// The entries in the file form of the version written. An entry that
// follows in the file the entry it follows here keeps its bytes, and runs of
// such entries go out as one piece; in version 4 every other entry is
// encoded against the name before it.
void GitIndex::emitEntries(const std::function<void(std::string_view)>& emit) const {
  const char* runStart = nullptr;
  size_t runSize = 0;
  if (version_ != 4) {
    // Every entry's bytes stand on their own: runs of neighbours in memory
    // go out as one piece.
    for (const Record& record : records_) {
      if (runStart != nullptr && runStart + runSize == record.data) {
        runSize += record.size;
        continue;
      }
      if (runStart != nullptr) emit(std::string_view(runStart, runSize));
      runStart = record.data;
      runSize = record.size;
    }
    if (runStart != nullptr) emit(std::string_view(runStart, runSize));
    return;
  }
  // Where an entry's bytes must lie to be copied: right after the entry
  // written before it, in the file.
  const char* fileNext = file_.size() >= kHeaderSize ? file_.data() + kHeaderSize : nullptr;
  std::string_view previous;
  std::string encoded;
  for (const Record& record : records_) {
    bool keepsBytes = record.fromFile && record.data == fileNext;
    if (keepsBytes && runStart != nullptr && runStart + runSize == record.data) {
      runSize += record.size;
    } else {
      if (runStart != nullptr) emit(std::string_view(runStart, runSize));
      runStart = nullptr;
      if (keepsBytes) {
        runStart = record.data;
        runSize = record.size;
      } else {
        size_t common = commonPrefix(previous, record.path);
        encoded.assign(record.data, record.fieldsSize);
        encodeVarint(previous.size() - common, &encoded);
        encoded.append(record.path.substr(common));
        encoded.push_back('\0');
        emit(encoded);
      }
    }
    fileNext = record.fromFile ? record.data + record.size : nullptr;
    previous = record.path;
  }
  if (runStart != nullptr) emit(std::string_view(runStart, runSize));
}

void GitIndex::serialize(const std::function<void(std::string_view piece)>& sink) const {
  ResumedChecksum hasher(file_, checkpoints_);
  emitBody([&](std::string_view piece) {
    hasher.update(piece);
    sink(piece);
  });
  ObjectId digest = hasher.finish();
  sink(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Everything but the trailer.
void GitIndex::emitBody(const std::function<void(std::string_view)>& emit) const {
  std::string header(kSignature);
  put32(writtenVersion(), &header);
  put32(static_cast<uint32_t>(records_.size()), &header);
  emit(header);
  emitEntries(emit);
  // Git writes the cache tree and the resolve-undo record in this order.
  auto emitExtension = [&emit](std::string_view name, std::string_view payload) {
    std::string head(name);
    put32(static_cast<uint32_t>(payload.size()), &head);
    emit(head);
    emit(payload);
  };
  if (newCacheTree_) emitExtension(kCacheTree, *newCacheTree_);
  if (!resolveUndo_.empty()) emitExtension(kResolveUndo, resolveUndo_);
  if (sparse_) {
    std::string extension(kSparseDirectories);
    put32(0, &extension);
    emit(extension);
  }
}

void GitIndex::layOut(Pieces* out) const {
  out->pieces.clear();
  out->held.clear();
  emitBody([out, this](std::string_view piece) {
    out->pieces.push_back(inFileRead(piece) ? piece : std::string_view(out->held.emplace_back(piece)));
  });
}

// The file's bytes (or a shared index's) stay as they were read for as long
// as the index lives.
bool GitIndex::inFileRead(std::string_view piece) const {
  const char* start = file_.data();
  if (!file_.empty() && piece.data() >= start && piece.data() + piece.size() <= start + file_.size()) {
    return true;
  }
  return shared_ != nullptr && shared_->inFileRead(piece);
}

ObjectId GitIndex::checksum(const Pieces& laidOut) const {
  ResumedChecksum hasher(file_, checkpoints_);
  for (std::string_view piece : laidOut.pieces) hasher.update(piece);
  return hasher.finish();
}

std::string GitIndex::serialize() const {
  std::string out;
  size_t total = kHeaderSize + kTrailerSize + 8;
  for (const Record& record : records_) total += record.size;
  out.reserve(total);
  serialize([&out](std::string_view piece) { out.append(piece); });
  return out;
}

namespace {

IndexEntry decodeEntry(const char* fields, size_t fieldsSize, std::string_view path) {
  IndexEntry e;
  uint32_t* targets[] = {&e.ctimeSeconds, &e.ctimeNanoseconds, &e.mtimeSeconds,
                         &e.mtimeNanoseconds, &e.dev, &e.ino, &e.mode, &e.uid, &e.gid, &e.size};
  // The ten 32-bit fields lie one after the other from the ctime on.
  for (size_t i = 0; i < std::size(targets); ++i) {
    *targets[i] = bigEndian32(fields + kEntryCtimeOffset + 4 * i);
  }
  std::memcpy(e.oid, fields + kEntryOidOffset, sizeof e.oid);
  e.flags = get16(fields + kEntryFlagsOffset) & kKeptFlags;
  if (fieldsSize == kExtendedFieldsSize) e.extendedFlags = get16(fields + kEntryNameOffset);
  e.path.assign(path);
  return e;
}

}  // namespace

std::vector<IndexEntry> GitIndex::entries() const {
  std::vector<IndexEntry> out;
  out.reserve(records_.size());
  for (const Record& record : records_) {
    out.push_back(decodeEntry(record.data, record.fieldsSize, record.path));
  }
  return out;
}

uint32_t GitIndex::modeAt(size_t i) const { return bigEndian32(records_[i].data + kEntryModeOffset); }
uint32_t GitIndex::sizeAt(size_t i) const { return bigEndian32(records_[i].data + kEntrySizeOffset); }
std::pair<uint32_t, uint32_t> GitIndex::mtimeAt(size_t i) const {
  const char* mtime = records_[i].data + kEntryMtimeOffset;
  return {bigEndian32(mtime), bigEndian32(mtime + 4)};
}
uint16_t GitIndex::extendedFlagsAt(size_t i) const {
  const Record& record = records_[i];
  return record.fieldsSize == kExtendedFieldsSize ? get16(record.data + kEntryNameOffset) : 0;
}

// The entry is copied first: the file's bytes stay as they were read, for
// the checksum's states computed from them. (A copy's name, in the file or
// decoded, stays where it is; version 4 encodes the copy anew.)
void GitIndex::smudge(size_t i) {
  Record& record = records_[i];
  if (record.fromFile) {
    std::string& copy = added_.emplace_back(record.data, record.size);
    record.data = copy.data();
    record.fromFile = false;
  }
  std::memset(record.data + kEntrySizeOffset, 0, 4);
}
int GitIndex::stageAt(size_t i) const { return stageOf(records_[i].data); }
const unsigned char* GitIndex::oidAt(size_t i) const {
  return reinterpret_cast<const unsigned char*>(records_[i].data + kEntryOidOffset);
}

size_t GitIndex::lowerBound(std::string_view path) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), path,
                             [](const Record& r, std::string_view p) { return r.path < p; });
  return static_cast<size_t>(it - records_.begin());
}

// The first position after first whose entry is not path itself.
size_t GitIndex::endOfPath(size_t first, std::string_view path) const {
  size_t last = first;
  while (last < records_.size() && records_[last].path == path) ++last;
  return last;
}

std::optional<IndexEntry> GitIndex::find(std::string_view path) const {
  size_t i = lowerBound(path);
  if (i < records_.size() && records_[i].path == path && stageOf(records_[i].data) == 0) {
    return decodeEntry(records_[i].data, records_[i].fieldsSize, path);
  }
  return std::nullopt;
}

bool GitIndex::contains(std::string_view path) const {
  size_t i = lowerBound(path);
  return i < records_.size() && records_[i].path == path;
}

// The new index's bytes depart from the file's no later than the entry at
// position; the checksum's states past it are not needed.
void GitIndex::changesAt(size_t position) {
  if (position >= records_.size()) return;
  const Record& record = records_[position];
  if (record.fromFile && record.data >= file_.data() && record.data < file_.data() + file_.size()) {
    checkpoints_.limitTo(static_cast<size_t>(record.data - file_.data()));
  }
}

bool GitIndex::remove(std::string_view path) {
  size_t first = lowerBound(path);
  size_t last = endOfPath(first, path);
  // Staging a page asks this of each of its parent directories: only an
  // entry that goes changes the bytes from there on.
  if (last == first) return false;
  changesAt(first);
  records_.erase(records_.begin() + first, records_.begin() + last);
  return true;
}

size_t GitIndex::parentEntry(std::string_view path) const {
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    for (std::string_view parent : {path.substr(0, slash), path.substr(0, slash + 1)}) {
      size_t i = lowerBound(parent);
      if (i < records_.size() && records_[i].path == parent) return i;
    }
  }
  return records_.size();
}

void GitIndex::add(IndexEntry entry) {
  // Entries below a directory that this path turns into a file.
  std::string below = entry.path + "/";
  changesAt(lowerBound(entry.path));
  size_t first = lowerBound(below);
  size_t last = first;
  while (last < records_.size() && records_[last].path.starts_with(below)) ++last;
  records_.erase(records_.begin() + first, records_.begin() + last);
  // Files standing where one of its parent directories goes.
  for (size_t slash = entry.path.find('/'); slash != std::string::npos;
       slash = entry.path.find('/', slash + 1)) {
    remove(std::string_view(entry.path).substr(0, slash));
  }
  entry.flags = 0;  // a freshly staged entry is stage 0 and not assumed valid
  entry.extendedFlags = 0;
  Record record = storedRecord(entry);
  // An entry of the same path is replaced where it stands, so that the
  // common case moves nothing.
  first = lowerBound(entry.path);
  last = endOfPath(first, entry.path);
  if (first < last) {
    records_[first] = record;
    records_.erase(records_.begin() + first + 1, records_.begin() + last);
  } else {
    records_.insert(records_.begin() + first, record);
  }
}

GitIndex::Record GitIndex::storedRecord(const IndexEntry& entry) {
  std::string& stored = added_.emplace_back(encodeEntry(entry));
  size_t fieldsSize = entry.extendedFlags != 0 ? kExtendedFieldsSize : kEntryNameOffset;
  return Record{stored.data(), std::string_view(stored).substr(fieldsSize, entry.path.size()),
                static_cast<uint32_t>(stored.size()), static_cast<uint8_t>(fieldsSize), false};
}

std::string GitIndex::sharedIndexName() const {
  if (link_.sharedHex.find_first_not_of('0') == std::string::npos) return "";
  return "sharedindex." + link_.sharedHex;
}

Status GitIndex::joinShared(FileBytes sharedBytes) {
  shared_ = std::make_unique<GitIndex>();
  if (!sharedIndexName().empty()) {
    Status parsed = shared_->parse(std::move(sharedBytes));
    if (!parsed.ok()) return Status::Failure("shared index " + sharedIndexName() + ": " + parsed.description());
    // The link names the shared index by its checksum (none when the shared
    // index was written without one).
    std::string_view trailer = std::string_view(shared_->file_).substr(shared_->file_.size() - kTrailerSize);
    std::string named = objectIdHex(reinterpret_cast<const unsigned char*>(trailer.data()));
    bool unhashed = allZero(trailer);
    if (shared_->split_ || shared_->sparse_ || (!unhashed && named != link_.sharedHex)) {
      return Status::Failure("shared index " + sharedIndexName() + ": " + std::string(kBadLink));
    }
  }
  joined_ = true;
  Status joined = joinRecords();
  if (!joined.ok()) records_.clear();
  return joined;
}

// The shared entries less the deleted ones, the replaced ones taking the
// split index's first entries (under the shared names), then the split
// index's other entries put in their places, each replacing a shared entry
// of the same name and stage.
Status GitIndex::joinRecords() {
  const std::vector<Record>& shared = shared_->records_;
  std::vector<bool> deleted, replaced;
  Status expanded = expandSplitBitmap(link_.deleted, shared.size(), &deleted);
  if (expanded.ok()) expanded = expandSplitBitmap(link_.replaced, shared.size(), &replaced);
  if (!expanded.ok()) return expanded;
  std::vector<Record> own = std::move(records_);
  // Entries of the other compression family keep no bytes of their own.
  const bool sameFamily = (shared_->version_ == 4) == (version_ == 4);
  std::vector<Record> base;
  base.reserve(shared.size() + own.size());
  size_t next = 0;
  for (size_t i = 0; i < shared.size(); ++i) {
    Record record = shared[i];
    // A version 2 name holds no NUL that a version 4 one could not.
    if (!sameFamily && record.path.find('\0') != std::string_view::npos) {
      return Status::Failure(std::string(kBadEntry));
    }
    if (i < replaced.size() && replaced[i]) {
      if (next == own.size() || !own[next].path.empty()) return Status::Failure(std::string(kBadLink));
      const Record& replacement = own[next++];
      record = storedRecord(decodeEntry(replacement.data, replacement.fieldsSize, record.path));
    } else if (!sameFamily) {
      record = storedRecord(decodeEntry(record.data, record.fieldsSize, record.path));
    }
    if (i < deleted.size() && deleted[i]) continue;
    base.push_back(record);
  }
  auto before = [](const Record& a, const Record& b) {
    int byName = a.path.compare(b.path);
    return byName < 0 || (byName == 0 && stageOf(a.data) < stageOf(b.data));
  };
  std::vector<Record> added(own.begin() + static_cast<std::ptrdiff_t>(next), own.end());
  for (const Record& record : added) {
    if (record.path.empty()) return Status::Failure(std::string(kBadLink));
  }
  std::stable_sort(added.begin(), added.end(), before);
  // Of entries of one name and stage, the last one counts, as when git adds
  // them one by one.
  auto same = [&](const Record& a, const Record& b) { return !before(a, b) && !before(b, a); };
  std::vector<Record> unique;
  for (const Record& record : added) {
    if (!unique.empty() && same(unique.back(), record)) {
      unique.back() = record;
    } else {
      unique.push_back(record);
    }
  }
  added = std::move(unique);
  records_.clear();
  size_t a = 0;
  for (const Record& record : base) {
    while (a < added.size() && before(added[a], record)) records_.push_back(added[a++]);
    if (a < added.size() && !before(record, added[a])) continue;  // the same name and stage
    records_.push_back(record);
  }
  records_.insert(records_.end(), added.begin() + static_cast<std::ptrdiff_t>(a), added.end());
  return Status::OK();
}

void fillStatFields(const struct stat& info, IndexEntry* entry) {
  entry->ctimeSeconds = static_cast<uint32_t>(info.st_ctim.tv_sec);
  entry->ctimeNanoseconds = static_cast<uint32_t>(info.st_ctim.tv_nsec);
  entry->mtimeSeconds = static_cast<uint32_t>(info.st_mtim.tv_sec);
  entry->mtimeNanoseconds = static_cast<uint32_t>(info.st_mtim.tv_nsec);
  entry->dev = static_cast<uint32_t>(info.st_dev);
  entry->ino = static_cast<uint32_t>(info.st_ino);
  entry->uid = static_cast<uint32_t>(info.st_uid);
  entry->gid = static_cast<uint32_t>(info.st_gid);
  entry->size = static_cast<uint32_t>(info.st_size);
}

}  // namespace lindenmoor
