#include "git_pack_fold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "file_system.h"
#include "git_big_endian.h"
#include "git_file_bytes.h"
#include "git_pack_writer.h"
#include "git_packs.h"
#include "sys_files.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kIndexSuffix = ".idx";
constexpr std::string_view kPackSuffix = ".pack";
constexpr std::string_view kReverseIndexSuffix = ".rev";
// The most one fold gathers in memory.
constexpr size_t kLargestFold = 4 * kLargestFoldedPack;
// A pack with one of these beside it is not the host's to fold.
constexpr std::string_view kLeftAlone[] = {".keep", ".mtimes", ".promisor", ".bitmap"};
constexpr unsigned char kIndexMagic[] = {0xff, 't', 'O', 'c'};
constexpr uint32_t kIndexVersion = 2;
constexpr size_t kIndexHeader = 8 + 256 * 4;  // magic, version, fanout
constexpr size_t kPerObject = kObjectIdSize + 4 + 4;  // identifier, CRC, offset
constexpr size_t kPackHeaderSize = 12;
constexpr uint32_t kLargeOffset = 0x80000000u;
// The object types of whole entries: commit, tree, blob, tag.
constexpr unsigned kFirstWholeType = 1, kLastWholeType = 4;

struct Candidate {
  std::string stem;  // "objects/pack/pack-<hex>"
  size_t size = 0;   // of the pack
};

// The packs that may be folded, smallest first; of them, those a fold
// takes: each no more than twice the size of all the smaller ones together.
// A pack much larger than the rest (an earlier fold's, or git's own) is
// left as it is, so that the packs' sizes grow geometrically and each
// object is folded anew only a few times, however many pages come.
std::vector<Candidate> packsToFold(const std::string& directory) {
  std::vector<Candidate> packs;
  PackNames names;
  bool multiPackIndex = false;
  // An index over several packs names them: were any to go, git fsck would
  // fail on its entries until git wrote it anew. No fold beside one.
  if (!listPackNames(directory, &names, &multiPackIndex) || multiPackIndex) return packs;
  for (const std::string& name : names) {
    if (!name.ends_with(kIndexSuffix)) continue;
    const std::string stem = name.substr(0, name.size() - kIndexSuffix.size());
    if (names.count(stem + std::string(kPackSuffix)) == 0) continue;
    bool alone = false;
    for (std::string_view suffix : kLeftAlone) alone |= names.count(stem + std::string(suffix)) != 0;
    struct stat info;
    const std::string pack = directory + "/" + stem + std::string(kPackSuffix);
    if (alone || !statPath(pack, &info).ok() || static_cast<size_t>(info.st_size) > kLargestFoldedPack) continue;
    packs.push_back(Candidate{directory + "/" + stem, static_cast<size_t>(info.st_size)});
  }
  std::sort(packs.begin(), packs.end(),
            [](const Candidate& a, const Candidate& b) { return a.size < b.size; });
  size_t taken = 0, sum = 0;
  while (taken < packs.size() && (taken == 0 || packs[taken].size <= 2 * sum) &&
         sum + packs[taken].size <= kLargestFold) {
    sum += packs[taken++].size;
  }
  packs.resize(taken);
  return packs;
}

Status mapFile(const std::string& path, FileBytes* out) {
  FileDescriptor fd;
  Status opened = openFile(path, O_RDONLY, 0, &fd);
  if (!opened.ok()) return opened;
  struct stat info;
  if (fileSystem().statOpen(fd.get(), &info) != 0) return systemFailure("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return systemFailure("open", path, EINVAL);
  return FileBytes::map(fd.get(), static_cast<size_t>(info.st_size), path, out);
}

struct Entry {
  ObjectId id;
  uint32_t crc;
  uint64_t offset;
};

// Takes the pack at stem over into writer, entry by entry, when it is one
// of whole objects whose index fits it and whose every entry is whole as
// its CRC says; false leaves writer as it was.
bool takeOver(const std::string& stem, PackWriter* writer) {
  FileBytes indexBytes, packBytes;
  if (!mapFile(stem + std::string(kIndexSuffix), &indexBytes).ok()) return false;
  if (!mapFile(stem + std::string(kPackSuffix), &packBytes).ok()) return false;
  const std::string_view index = indexBytes, pack = packBytes;
  const auto* bytes = reinterpret_cast<const unsigned char*>(index.data());
  if (index.size() < kIndexHeader + 2 * kObjectIdSize ||
      std::memcmp(bytes, kIndexMagic, sizeof kIndexMagic) != 0 || bigEndian32(bytes + 4) != kIndexVersion) {
    return false;
  }
  const uint32_t count = bigEndian32(bytes + kIndexHeader - 4);
  if (index.size() != kIndexHeader + size_t{count} * kPerObject + 2 * kObjectIdSize) return false;
  const auto* packed = reinterpret_cast<const unsigned char*>(pack.data());
  if (pack.size() < kPackHeaderSize + kObjectIdSize || std::memcmp(packed, "PACK", 4) != 0 ||
      bigEndian32(packed + 4) != 2 || bigEndian32(packed + 8) != count ||
      std::memcmp(packed + pack.size() - kObjectIdSize, bytes + index.size() - 2 * kObjectIdSize,
                  kObjectIdSize) != 0) {
    return false;
  }
  const unsigned char* names = bytes + kIndexHeader;
  const unsigned char* crcs = names + size_t{count} * kObjectIdSize;
  const unsigned char* offsets = crcs + size_t{count} * 4;
  std::vector<Entry> entries(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::memcpy(entries[i].id.data(), names + size_t{i} * kObjectIdSize, kObjectIdSize);
    entries[i].crc = bigEndian32(crcs + size_t{i} * 4);
    const uint32_t offset = bigEndian32(offsets + size_t{i} * 4);
    if (offset & kLargeOffset) return false;  // not a small pack
    entries[i].offset = offset;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
  // The entries' first bytes alone tell a pack with deltas, most of git's
  // own, which is then read no further.
  const size_t end = pack.size() - kObjectIdSize;
  std::vector<std::string_view> pieces;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t from = entries[i].offset;
    const size_t to = i + 1 < count ? entries[i + 1].offset : end;
    if (from < kPackHeaderSize || to <= from || to > end) return false;
    const unsigned type = (packed[from] >> 4) & 7;
    if (type < kFirstWholeType || type > kLastWholeType) return false;  // a delta
    pieces.emplace_back(pack.data() + from, to - from);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const auto* entry = reinterpret_cast<const Bytef*>(pieces[i].data());
    if (crc32_z(0, entry, pieces[i].size()) != entries[i].crc) return false;
  }
  for (uint32_t i = 0; i < count; ++i) writer->addEntry(entries[i].id, entries[i].crc, pieces[i]);
  return true;
}

}  // namespace

Status foldSmallPacks(const std::string& packDirectory, int shared, size_t atLeast,
                      size_t* folded) {
  if (folded != nullptr) *folded = 0;
  atLeast = std::max<size_t>(atLeast, 2);
  std::vector<Candidate> packs = packsToFold(packDirectory);
  if (packs.size() < atLeast) return Status::OK();
  PackWriter writer(packDirectory, shared);
  std::vector<std::string> taken;
  for (const Candidate& pack : packs) {
    if (takeOver(pack.stem, &writer)) taken.push_back(pack.stem);
  }
  if (taken.size() < atLeast) return Status::OK();
  std::vector<std::string> files;
  Status written = writer.writeTemporaries(&files);
  if (written.ok()) written = syncPaths(files);
  if (written.ok()) written = writer.place();
  if (written.ok()) written = syncDirectory(packDirectory);
  if (!written.ok()) return written;
  // Only now that the new pack lasts do the old ones go, each by its index
  // first, so that no reader finds an index without its pack.
  const std::string kept = packDirectory + "/" + writer.baseName();
  for (const std::string& stem : taken) {
    if (stem == kept) continue;  // the same objects in the same order
    fileSystem().remove(kCurrentDirectory, (stem + std::string(kIndexSuffix)).c_str(), 0);
    fileSystem().remove(kCurrentDirectory, (stem + std::string(kPackSuffix)).c_str(), 0);
    fileSystem().remove(kCurrentDirectory, (stem + std::string(kReverseIndexSuffix)).c_str(), 0);
  }
  if (folded != nullptr) *folded = taken.size();
  return Status::OK();
}

}  // namespace lindenmoor
