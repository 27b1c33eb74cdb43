/*
 * Keeps a git index as a sorted list of records that point into raw entry bytes. parse() checks
 * the header, checksum, entries and extensions before the index counts as loaded, and the records
 * then point into file_. Entries put in by add() are encoded into strings of their own in added_,
 * so one list can mix both sources. Lookups are binary searches over that list and depend on its
 * order, which parse() checks and the changing methods preserve. serialize() writes the header,
 * the bytes behind the records and a new checksum.
 */
#include "git_index_file.h"

#include <algorithm>
#include <cstring>

#include "git_object_hash.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kSignature = "DIRC";
constexpr size_t kHeaderSize = 12;
constexpr size_t kTrailerSize = 20;
constexpr size_t kEntryFixedSize = 62;  // the fields before the name
constexpr uint16_t kNameMask = 0x0fff;
constexpr uint16_t kExtendedFlag = 0x4000;
// Leaves out the extended bit 0x4000 and the low 12 bits, which encodeEntry() fills with the name
// length.
constexpr uint16_t kKeptFlags = 0xb000;  // assume-valid and stage

constexpr std::string_view kBadSignature = "malformed index signature file";
constexpr std::string_view kBadChecksum = "invalid checksum";
constexpr std::string_view kTooShort = "malformed index: file too short";
constexpr std::string_view kBadEntry = "malformed index: entry out of bounds";
constexpr std::string_view kBadOrder = "malformed index: entries out of order";
constexpr std::string_view kBadExtension = "malformed index: extension out of bounds";
constexpr std::string_view kMandatoryExtension = "unsupported mandatory extension";

// Reads big-endian bytes one by one, so p needs no alignment. Going through unsigned char keeps
// bytes of 0x80 and above from being sign-extended.
uint32_t get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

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

// Walks the extensions between the entries and the trailer. Optional ones
// (an upper-case first letter) are dropped; a mandatory one would change the
// meaning of the entries, so the index cannot be handled.
Status skipExtensions(std::string_view extensions, bool* found) {
  size_t pos = 0;
  while (pos < extensions.size()) {
    // Each extension starts with a 4-byte signature and a 4-byte size.
    if (extensions.size() - pos < 8) return Status::Failure(std::string(kBadExtension));
    char first = extensions[pos];
    uint32_t size = get32(extensions.data() + pos + 4);
    // Compares by subtraction, which cannot wrap after the check above, whereas adding a huge size
    // to pos might.
    if (extensions.size() - pos - 8 < size) return Status::Failure(std::string(kBadExtension));
    if (first < 'A' || first > 'Z') return Status::Failure(std::string(kMandatoryExtension));
    *found = true;
    pos += 8 + size;
  }
  return Status::OK();
}

int stageOf(const char* fields) { return (get16(fields + 60) >> 12) & 3; }

// Rounds up to a multiple of 8 with at least one NUL after the name: a 1-byte name gives 64 (one
// NUL), a 10-byte name gives 80 (eight NULs).
size_t paddedSize(size_t nameLength) { return (kEntryFixedSize + nameLength + 8) & ~size_t{7}; }

// The file form of an entry.
std::string encodeEntry(const IndexEntry& e) {
  std::string out;
  out.reserve(paddedSize(e.path.size()));
  for (uint32_t field : {e.ctimeSeconds, e.ctimeNanoseconds, e.mtimeSeconds, e.mtimeNanoseconds,
                         e.dev, e.ino, e.mode, e.uid, e.gid, e.size}) {
    put32(field, &out);
  }
  out.append(reinterpret_cast<const char*>(e.oid), 20);
  // The length field has 12 bits, so a name of 4095 bytes or more stores 4095 and a reader finds
  // its end by the NUL.
  uint16_t nameLength = static_cast<uint16_t>(std::min<size_t>(e.path.size(), kNameMask));
  put16(static_cast<uint16_t>((e.flags & kKeptFlags) | nameLength), &out);
  out.append(e.path);
  out.append(paddedSize(e.path.size()) - kEntryFixedSize - e.path.size(), '\0');
  return out;
}

}  // namespace

Status GitIndex::parse(std::string bytes) {
  // The old records point into the previous bytes and into added_, so all of them are dropped
  // along with the state of the last parse.
  file_ = std::move(bytes);
  added_.clear();
  records_.clear();
  parsedCount_ = 0;
  hadExtensions_ = false;
  std::string_view data = file_;
  if (data.size() < kHeaderSize + kTrailerSize) return Status::Failure(std::string(kTooShort));
  if (data.substr(0, 4) != kSignature) return Status::Failure(std::string(kBadSignature));
  if (get32(data.data() + 4) != 2) return Status::Failure(std::string(kUnsupportedVersion));
  std::string_view body = data.substr(0, data.size() - kTrailerSize);
  Sha1Hasher hasher;
  hasher.begin();
  hasher.update(body);
  ObjectId digest = hasher.finish();
  // The trailer is the SHA-1 of everything before it, so a cut-off or altered file stops here,
  // before its entries are walked.
  if (std::memcmp(digest.data(), data.data() + body.size(), kTrailerSize) != 0) {
    return Status::Failure(std::string(kBadChecksum));
  }
  uint32_t count = get32(data.data() + 8);
  // Each entry takes at least 64 bytes, which bounds a forged count.
  if (count > body.size() / 64) return Status::Failure(std::string(kBadEntry));
  size_t end = 0;
  Status walked = walkEntries(count, &end);
  if (walked.ok()) walked = skipExtensions(body.substr(end), &hadExtensions_);
  // records_ may be partly filled by now. parsedCount_ is still 0, so a later discardChanges()
  // also leaves the index empty.
  if (!walked.ok()) {
    records_.clear();
    return walked;
  }
  parsedCount_ = count;
  return Status::OK();
}

// Checks the entries of the parsed file and notes where each one lies.
Status GitIndex::walkEntries(uint32_t count, size_t* end) {
  std::string_view body = std::string_view(file_).substr(0, file_.size() - kTrailerSize);
  records_.reserve(count);
  size_t pos = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    // pos never passes the end of body, so the subtraction cannot wrap. The 1 stands for the
    // shortest possible name.
    if (body.size() - pos < kEntryFixedSize + 1) return Status::Failure(std::string(kBadEntry));
    char* fields = file_.data() + pos;
    uint16_t flags = get16(fields + 60);
    // Extended flags (intent-to-add, skip-worktree) only exist in later versions.
    if (flags & kExtendedFlag) return Status::Failure(std::string(kUnsupportedVersion));
    std::string_view rest = body.substr(pos + kEntryFixedSize);
    size_t nameLength = flags & kNameMask;
    // 4095 means "at least this long", so the real length is taken from the first NUL; npos is
    // caught by the next check.
    if (nameLength == kNameMask) nameLength = rest.find('\0');
    if (nameLength == std::string_view::npos || nameLength == 0 || nameLength >= rest.size() ||
        rest[nameLength] != '\0') {
      return Status::Failure(std::string(kBadEntry));
    }
    size_t padded = paddedSize(nameLength);
    if (body.size() - pos < padded) return Status::Failure(std::string(kBadEntry));
    Record record{fields, static_cast<uint32_t>(nameLength), static_cast<uint32_t>(padded)};
    if (i > 0) {
      const Record& before = records_.back();
      int byName = before.path().compare(record.path());
      // Names must rise, and within one name the stages must rise strictly. Stages 1, 2 and 3 of a
      // path pass, while two stage-0 entries of it fail. lowerBound() relies on this order.
      if (byName > 0 || (byName == 0 && stageOf(before.data) >= stageOf(fields))) {
        return Status::Failure(std::string(kBadOrder));
      }
    }
    records_.push_back(record);
    pos += padded;
  }
  *end = pos;
  return Status::OK();
}

void GitIndex::discardChanges() {
  records_.clear();
  added_.clear();
  size_t end = 0;
  // Walks file_ again to rebuild the records, skipping the checksum and the extensions. After a
  // failed parse the count is 0 and nothing is walked.
  if (parsedCount_ > 0) walkEntries(parsedCount_, &end);  // checked when parsed
}

void GitIndex::serialize(const std::function<void(std::string_view piece)>& sink) const {
  Sha1Hasher hasher;
  hasher.begin();
  // Each piece is hashed and handed on in the same step, so the checksum covers exactly the bytes
  // the sink got.
  auto emit = [&](std::string_view piece) {
    hasher.update(piece);
    sink(piece);
  };
  std::string header(kSignature);
  put32(2, &header);
  put32(static_cast<uint32_t>(records_.size()), &header);
  emit(header);
  // Entries that lie one after the other in memory (those of the file that
  // no change came between) go out as one piece.
  const char* runStart = nullptr;
  size_t runSize = 0;
  // With three parsed entries and the middle one removed, the first and third go out as two
  // pieces; with none removed, all three go out as one.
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
  ObjectId digest = hasher.finish();
  // Goes straight to the sink, since the trailer is not part of what it hashes.
  sink(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string GitIndex::serialize() const {
  std::string out;
  size_t total = kHeaderSize + kTrailerSize;
  for (const Record& record : records_) total += record.size;
  out.reserve(total);
  serialize([&out](std::string_view piece) { out.append(piece); });
  return out;
}

namespace {

IndexEntry decodeEntry(const char* fields, std::string_view path) {
  IndexEntry e;
  // The order must match the field list in encodeEntry(): target i is read from byte 4 * i, which
  // puts mode at 24 and size at 36.
  uint32_t* targets[] = {&e.ctimeSeconds, &e.ctimeNanoseconds, &e.mtimeSeconds,
                         &e.mtimeNanoseconds, &e.dev, &e.ino, &e.mode, &e.uid, &e.gid, &e.size};
  for (size_t i = 0; i < std::size(targets); ++i) *targets[i] = get32(fields + 4 * i);
  std::memcpy(e.oid, fields + 40, 20);
  e.flags = get16(fields + 60) & kKeptFlags;
  e.path.assign(path);
  return e;
}

}  // namespace

std::vector<IndexEntry> GitIndex::entries() const {
  std::vector<IndexEntry> out;
  out.reserve(records_.size());
  for (const Record& record : records_) out.push_back(decodeEntry(record.data, record.path()));
  return out;
}

// The accessors read single fields at their fixed offsets, without decoding the whole entry, and
// do not check i.
uint32_t GitIndex::modeAt(size_t i) const { return get32(records_[i].data + 24); }
uint32_t GitIndex::sizeAt(size_t i) const { return get32(records_[i].data + 36); }
std::pair<uint32_t, uint32_t> GitIndex::mtimeAt(size_t i) const {
  return {get32(records_[i].data + 8), get32(records_[i].data + 12)};
}

// Writes into the entry's own bytes, so the record stays where it is and serialize() can still
// join it to its neighbours.
void GitIndex::smudge(size_t i) { std::memset(records_[i].data + 36, 0, 4); }
int GitIndex::stageAt(size_t i) const { return stageOf(records_[i].data); }
const unsigned char* GitIndex::oidAt(size_t i) const {
  return reinterpret_cast<const unsigned char*>(records_[i].data + 40);
}

// Compares names only, so for a path with several stages it lands on the lowest one. For an absent
// path it gives the position where the path would be inserted, which may be size().
size_t GitIndex::lowerBound(std::string_view path) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), path,
                             [](const Record& r, std::string_view p) { return r.path() < p; });
  return static_cast<size_t>(it - records_.begin());
}

// The first position after first whose entry is not path itself.
size_t GitIndex::endOfPath(size_t first, std::string_view path) const {
  size_t last = first;
  while (last < records_.size() && records_[last].path() == path) ++last;
  return last;
}

std::optional<IndexEntry> GitIndex::find(std::string_view path) const {
  size_t i = lowerBound(path);
  // Stage 0 sorts first, so looking at one record is enough. A path that has only conflict stages
  // gives nothing here, though contains() is true for it.
  if (i < records_.size() && records_[i].path() == path && stageOf(records_[i].data) == 0) {
    return decodeEntry(records_[i].data, path);
  }
  return std::nullopt;
}

bool GitIndex::contains(std::string_view path) const {
  size_t i = lowerBound(path);
  return i < records_.size() && records_[i].path() == path;
}

bool GitIndex::remove(std::string_view path) {
  size_t first = lowerBound(path);
  size_t last = endOfPath(first, path);
  // For an absent path first equals last, and the erase does nothing.
  records_.erase(records_.begin() + first, records_.begin() + last);
  return last > first;
}

void GitIndex::add(IndexEntry entry) {
  // Entries below a directory that this path turns into a file.
  std::string below = entry.path + "/";
  // Names sharing the prefix lie together. Adding "a" drops "a/b" and "a/c" but keeps "a.txt",
  // which sorts before "a/".
  size_t first = lowerBound(below);
  size_t last = first;
  while (last < records_.size() && records_[last].path().starts_with(below)) ++last;
  records_.erase(records_.begin() + first, records_.begin() + last);
  // Files standing where one of its parent directories goes.
  for (size_t slash = entry.path.find('/'); slash != std::string::npos;
       slash = entry.path.find('/', slash + 1)) {
    // Adding "a/b/c" removes entries named "a" and "a/b".
    remove(std::string_view(entry.path).substr(0, slash));
  }
  entry.flags = 0;  // a freshly staged entry is stage 0 and not assumed valid
  // A deque does not move its elements when it grows at the end, so the pointers that earlier
  // records hold into added_ stay valid.
  std::string& stored = added_.emplace_back(encodeEntry(entry));
  Record record{stored.data(), static_cast<uint32_t>(entry.path.size()),
                static_cast<uint32_t>(stored.size())};
  // An entry of the same path is replaced where it stands, so that the
  // common case moves nothing.
  first = lowerBound(entry.path);
  last = endOfPath(first, entry.path);
  if (first < last) {
    records_[first] = record;
    // Drops the other stages of the path: where stages 1, 2 and 3 stood, the new entry takes the
    // first place and two records go.
    records_.erase(records_.begin() + first + 1, records_.begin() + last);
  } else {
    records_.insert(records_.begin() + first, record);
  }
}

// Leaves mode, oid, flags and path untouched, so the caller sets those. A size of 4294967301 bytes
// is stored as 5.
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
