/*
 * Turns the bytes of a git index into a sorted vector of entries, edits that vector and turns it
 * back into bytes. parse() checks size, signature, version and checksum before it reads entries,
 * then steps over the extensions. Lookups and edits go through lowerBound(), a binary search that
 * works only while entries are ordered by name and stage; parse() refuses input that breaks this
 * order, and add() and remove() keep it. Numbers are big-endian in the file and native in memory.
 */
#include "git_index_file.h"

#include <algorithm>
#include <cstring>

#include "sha1.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kSignature = "DIRC";
constexpr size_t kHeaderSize = 12;
constexpr size_t kTrailerSize = 20;
// Ten 32-bit fields take 40 bytes, the object id 20 and the flags 2.
constexpr size_t kEntryFixedSize = 62;  // the fields before the name
constexpr uint16_t kNameMask = 0x0fff;
constexpr uint16_t kExtendedFlag = 0x4000;
// Leaves out the extended bit and the twelve length bits; serialize() works the length out again
// from the path.
constexpr uint16_t kKeptFlags = 0xb000;  // assume-valid and stage

constexpr std::string_view kBadSignature = "malformed index signature file";
constexpr std::string_view kBadChecksum = "invalid checksum";
constexpr std::string_view kTooShort = "malformed index: file too short";
constexpr std::string_view kBadEntry = "malformed index: entry out of bounds";
constexpr std::string_view kBadOrder = "malformed index: entries out of order";
constexpr std::string_view kBadExtension = "malformed index: extension out of bounds";
constexpr std::string_view kMandatoryExtension = "unsupported mandatory extension";

// Reads through unsigned char because plain char may be signed, and a byte of 0x80 or more would
// then spread its sign over the higher bits.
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

// Entries sort by name bytes, then by stage.
bool entryBefore(const IndexEntry& a, const IndexEntry& b) {
  // Equal name and stage give false, so parse() turns down duplicates as well.
  int byName = a.path.compare(b.path);
  return byName < 0 || (byName == 0 && a.stage() < b.stage());
}

// Reads one entry at bytes[pos]; advances pos past its padding.
Status parseEntry(std::string_view bytes, size_t* pos, IndexEntry* entry) {
  // *pos never exceeds bytes.size(), so the subtraction cannot wrap; the extra byte is room for
  // the NUL after the name.
  if (bytes.size() - *pos < kEntryFixedSize + 1) return Status::Failure(std::string(kBadEntry));
  const char* p = bytes.data() + *pos;
  uint32_t* fields[] = {&entry->ctimeSeconds, &entry->ctimeNanoseconds, &entry->mtimeSeconds,
                        &entry->mtimeNanoseconds, &entry->dev, &entry->ino, &entry->mode,
                        &entry->uid, &entry->gid, &entry->size};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = get32(p + 4 * i);
  std::memcpy(entry->oid, p + 40, 20);
  uint16_t flags = get16(p + 60);
  // Extended flags (intent-to-add, skip-worktree) only exist in later versions.
  if (flags & kExtendedFlag) return Status::Failure(std::string(kUnsupportedVersion));
  entry->flags = flags & kKeptFlags;
  std::string_view rest = bytes.substr(*pos + kEntryFixedSize);
  size_t nameLength = flags & kNameMask;
  // The length field has 12 bits, so 0xfff stands for 4095 bytes or more and the real length comes
  // from the terminating NUL.
  if (nameLength == kNameMask) nameLength = rest.find('\0');
  // The bounds tests must come before rest[nameLength], which could otherwise read past the view.
  // Requiring a NUL there refuses a stated length shorter than the name.
  if (nameLength == std::string_view::npos || nameLength == 0 || nameLength >= rest.size() ||
      rest[nameLength] != '\0') {
    return Status::Failure(std::string(kBadEntry));
  }
  entry->path.assign(rest.substr(0, nameLength));
  // Rounds the entry up to a multiple of 8 with one to eight NULs: a 1-byte name gives 71, cut to
  // 64 with one NUL; a 2-byte name gives 72, with eight.
  size_t padded = (kEntryFixedSize + nameLength + 8) & ~size_t{7};
  if (bytes.size() - *pos < padded) return Status::Failure(std::string(kBadEntry));
  *pos += padded;
  return Status::OK();
}

// Walks the extensions between the entries and the trailer. Optional ones
// (an upper-case first letter) are dropped; a mandatory one would change the
// meaning of the entries, so the index cannot be handled.
Status skipExtensions(std::string_view extensions, bool* found) {
  size_t pos = 0;
  while (pos < extensions.size()) {
    if (extensions.size() - pos < 8) return Status::Failure(std::string(kBadExtension));
    char first = extensions[pos];
    uint32_t size = get32(extensions.data() + pos + 4);
    // Comparing size with what is left, instead of adding it to pos, keeps the test free of
    // overflow whatever size says.
    if (extensions.size() - pos - 8 < size) return Status::Failure(std::string(kBadExtension));
    if (first < 'A' || first > 'Z') return Status::Failure(std::string(kMandatoryExtension));
    *found = true;
    pos += 8 + size;
  }
  return Status::OK();
}

}  // namespace

// Replaces whatever was held. A failure after the checksum can leave entries_ partly filled, so
// the contents count only when the Status is OK.
Status GitIndex::parse(std::string_view bytes) {
  entries_.clear();
  hadExtensions_ = false;
  if (bytes.size() < kHeaderSize + kTrailerSize) return Status::Failure(std::string(kTooShort));
  if (bytes.substr(0, 4) != kSignature) return Status::Failure(std::string(kBadSignature));
  if (get32(bytes.data() + 4) != 2) return Status::Failure(std::string(kUnsupportedVersion));
  std::string_view body = bytes.substr(0, bytes.size() - kTrailerSize);
  Sha1Digest digest = sha1(body);
  if (std::memcmp(digest.data(), bytes.data() + body.size(), kTrailerSize) != 0) {
    return Status::Failure(std::string(kBadChecksum));
  }
  uint32_t count = get32(bytes.data() + 8);
  // Each entry takes at least 64 bytes, which bounds a forged count.
  if (count > body.size() / 64) return Status::Failure(std::string(kBadEntry));
  entries_.resize(count);
  size_t pos = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    Status parsed = parseEntry(body, &pos, &entries_[i]);
    if (!parsed.ok()) return parsed;
    // The order has to be proved here, since the binary search would miss entries in an unsorted
    // list.
    if (i > 0 && !entryBefore(entries_[i - 1], entries_[i])) {
      return Status::Failure(std::string(kBadOrder));
    }
  }
  return skipExtensions(body.substr(pos), &hadExtensions_);
}

std::string GitIndex::serialize() const {
  std::string out;
  size_t estimate = kHeaderSize + kTrailerSize;
  // Eight bytes are the most padding an entry gets, so the reserve covers the whole output.
  for (const IndexEntry& e : entries_) estimate += kEntryFixedSize + e.path.size() + 8;
  out.reserve(estimate);
  out.append(kSignature);
  put32(2, &out);
  put32(static_cast<uint32_t>(entries_.size()), &out);
  for (const IndexEntry& e : entries_) {
    for (uint32_t field : {e.ctimeSeconds, e.ctimeNanoseconds, e.mtimeSeconds, e.mtimeNanoseconds,
                           e.dev, e.ino, e.mode, e.uid, e.gid, e.size}) {
      put32(field, &out);
    }
    out.append(reinterpret_cast<const char*>(e.oid), 20);
    // A 5000-byte name is stored as length 4095, which makes parseEntry() look for the NUL
    // instead.
    uint16_t nameLength = static_cast<uint16_t>(std::min<size_t>(e.path.size(), kNameMask));
    put16(static_cast<uint16_t>((e.flags & kKeptFlags) | nameLength), &out);
    out.append(e.path);
    size_t padded = (kEntryFixedSize + e.path.size() + 8) & ~size_t{7};
    out.append(padded - kEntryFixedSize - e.path.size(), '\0');
  }
  // The digest covers everything written so far, so it must be taken last.
  Sha1Digest digest = sha1(out);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

// Compares names only, so for a path with several stages it lands on the lowest one; for an absent
// path it gives the place to insert it.
size_t GitIndex::lowerBound(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const IndexEntry& e, std::string_view p) { return e.path < p; });
  return static_cast<size_t>(it - entries_.begin());
}

const IndexEntry* GitIndex::find(std::string_view path) const {
  size_t i = lowerBound(path);
  // Stage 0 sorts first, so looking at one entry is enough. A path held only at stages 1 to 3
  // gives null here, though contains() says true.
  if (i < entries_.size() && entries_[i].path == path && entries_[i].stage() == 0) {
    return &entries_[i];
  }
  return nullptr;
}

bool GitIndex::contains(std::string_view path) const {
  size_t i = lowerBound(path);
  return i < entries_.size() && entries_[i].path == path;
}

// The stages of a path lie side by side, so one range covers them; for an absent path the range is
// empty and the erase does nothing.
bool GitIndex::remove(std::string_view path) {
  size_t first = lowerBound(path);
  size_t last = first;
  while (last < entries_.size() && entries_[last].path == path) ++last;
  entries_.erase(entries_.begin() + first, entries_.begin() + last);
  return last > first;
}

void GitIndex::add(IndexEntry entry) {
  entry.flags = 0;  // a freshly staged entry is stage 0 and not assumed valid
  // Restaging a file the index already holds, alone at its name, is the
  // common case; it changes nothing around the entry.
  size_t at = lowerBound(entry.path);
  // The next entry is checked too, because other stages of the same path would follow stage 0 and
  // must go through the full removal.
  if (at < entries_.size() && entries_[at].path == entry.path && entries_[at].stage() == 0 &&
      (at + 1 == entries_.size() || entries_[at + 1].path != entry.path)) {
    entries_[at] = std::move(entry);
    return;
  }
  remove(entry.path);
  // Entries below a directory that this path turns into a file.
  std::string below = entry.path + "/";
  // Names sharing the prefix are contiguous: adding "a" drops "a/b" and "a/c", while "a.txt"
  // stays, as it lacks the slash.
  size_t first = lowerBound(below);
  size_t last = first;
  while (last < entries_.size() && entries_[last].path.starts_with(below)) ++last;
  entries_.erase(entries_.begin() + first, entries_.begin() + last);
  // Files standing where one of its parent directories goes.
  for (size_t slash = entry.path.find('/'); slash != std::string::npos;
       slash = entry.path.find('/', slash + 1)) {
    // For "a/b/c" this removes "a", then "a/b"; the full path is not tried, since no slash follows
    // it.
    remove(std::string_view(entry.path).substr(0, slash));
  }
  // The position is searched afresh because the removals shifted entries. std::move is only a cast
  // here, so the path is still intact when lowerBound() reads it.
  entries_.insert(entries_.begin() + lowerBound(entry.path), std::move(entry));
}

// Leaves mode, oid, flags and path for the caller to set. Sizes wrap: a file of 4294967301 bytes
// is recorded as 5.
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
