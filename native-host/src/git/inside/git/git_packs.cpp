/*
 * Looks an object up in each pack's index by binary search and touches the pack file of one that
 * lists it. The first call to count, listable or freshen lists the directory, and an index is
 * mapped only when a lookup first reaches its pack. Both steps are remembered even when they fail,
 * so a PackDirectory never notices packs added later, and its methods change this state without a
 * lock.
 */
#include "git_packs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "file_system.h"
#include "git_big_endian.h"
#include "sys_files.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kPackPrefix = "pack-";
constexpr std::string_view kIndexSuffix = ".idx";
constexpr std::string_view kPackSuffix = ".pack";
constexpr std::string_view kCruftSuffix = ".mtimes";
// A version 2 index begins with this and its version; version 1 has no
// header: its fanout table comes first.
constexpr unsigned char kIndexMagic[] = {0xff, 't', 'O', 'c'};
constexpr uint32_t kIndexVersion2 = 2;
constexpr size_t kFanoutSize = 256 * 4;
constexpr size_t kTrailerSize = 2 * kObjectIdSize;  // the pack's checksum, the index's
constexpr size_t kVersion1Offset = 4;  // each identifier follows its 4-byte offset

constexpr std::string_view kMultiPackIndex = "multi-pack-index";

struct DirectoryCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool listPackNames(const std::string& packDirectory, PackNames* names, bool* multiPackIndex) {
  if (multiPackIndex != nullptr) *multiPackIndex = false;
  std::unique_ptr<DIR, DirectoryCloser> dir(::opendir(packDirectory.c_str()));
  if (!dir) return false;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == kMultiPackIndex && multiPackIndex != nullptr) *multiPackIndex = true;
    if (name.starts_with(kPackPrefix)) names->emplace(name);
  }
  return true;
}

PackDirectory::PackDirectory(std::string packDirectory) : directory_(std::move(packDirectory)) {}

// Every "pack-*.idx" whose pack is there, from the directory's names alone.
// Newest first would be git's order; any order finds the same packs.
void PackDirectory::list() {
  // Set before the attempt, so a directory that cannot be opened is not tried again.
  listed_ = true;
  PackNames names;
  if (!listPackNames(directory_, &names)) return;
  listable_ = true;
  for (const std::string& name : names) {
    if (!name.ends_with(kIndexSuffix)) continue;
    std::string stem = name.substr(0, name.size() - kIndexSuffix.size());
    // All names are gathered first because readdir gives no useful order: pack-1.idx may come
    // before pack-1.pack.
    if (names.count(stem + std::string(kPackSuffix)) == 0) continue;
    Pack pack;
    pack.packPath = directory_ + "/" + stem + std::string(kPackSuffix);
    pack.indexPath = directory_ + "/" + name;
    pack.cruft = names.count(stem + std::string(kCruftSuffix)) != 0;
    packs_.push_back(std::move(pack));
  }
}

size_t PackDirectory::count() {
  if (!listed_) list();
  return packs_.size();
}

bool PackDirectory::listable() {
  if (!listed_) list();
  return listable_;
}

// Maps the index and finds its tables; an index of another format, or
// shorter than its own counts say, lists nothing.
bool PackDirectory::mapIndex(Pack* pack) {
  pack->mapped = true;
  FileDescriptor fd;
  if (!openFile(pack->indexPath, O_RDONLY, 0, &fd).ok()) return false;
  struct stat info;
  if (fileSystem().statOpen(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (!FileBytes::map(fd.get(), static_cast<size_t>(info.st_size), pack->indexPath, &pack->index).ok()) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(pack->index.data());
  const size_t size = pack->index.size();
  size_t tables = 0;
  size_t perObject = 0;
  // The size test comes first so that the eight header bytes can be read. Without the magic the
  // file is taken for version 1.
  if (size >= 8 && std::memcmp(bytes, kIndexMagic, sizeof kIndexMagic) == 0) {
    if (bigEndian32(bytes + 4) != kIndexVersion2) return false;
    tables = 8;
    perObject = kObjectIdSize + 4 + 4;  // identifier, CRC, offset
    pack->stride = kObjectIdSize;
  } else {
    perObject = kVersion1Offset + kObjectIdSize;
    pack->stride = perObject;
  }
  // Also keeps the unsigned subtraction below from wrapping around.
  if (size < tables + kFanoutSize + kTrailerSize) return false;
  pack->fanout = bytes + tables;
  // Fanout counts are cumulative, so the last one is the number of objects.
  pack->count = bigEndian32(pack->fanout + kFanoutSize - 4);
  // Dividing avoids a product that could overflow. More room than needed is accepted, as version 2
  // may hold a further table of 8-byte offsets.
  if ((size - tables - kFanoutSize - kTrailerSize) / perObject < pack->count) return false;
  pack->names = pack->fanout + kFanoutSize + (pack->stride == kObjectIdSize ? 0 : kVersion1Offset);
  pack->usable = true;
  return true;
}

// A binary search among the identifiers whose first byte is id's.
bool PackDirectory::lists(Pack* pack, const ObjectId& id) {
  if (!pack->mapped) mapIndex(pack);
  if (!pack->usable) return false;
  const unsigned first = id[0];
  // Entry b counts the identifiers whose first byte is at most b. For first byte 5, with entry 4
  // holding 10 and entry 5 holding 13, positions 10 to 12 are searched.
  uint32_t low = first == 0 ? 0 : bigEndian32(pack->fanout + 4 * (first - 1));
  uint32_t high = bigEndian32(pack->fanout + 4 * first);
  // Only count was checked against the file's size, so a larger fanout entry would lead past the
  // identifiers. A low above high just ends the search.
  high = std::min(high, pack->count);
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    // Widened to size_t so that the offset is not computed in 32 bits.
    int order = std::memcmp(pack->names + size_t{middle} * pack->stride, id.data(), kObjectIdSize);
    if (order == 0) return true;
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

bool PackDirectory::freshen(const ObjectId& id) {
  if (!listed_) list();
  for (Pack& pack : packs_) {
    // Cruft packs are passed over before their index is even mapped.
    if (pack.cruft || !lists(&pack, id)) continue;
    if (pack.freshened) return true;
    // When the touch fails the search goes on, since another pack may hold the same object; the
    // flag stays unset, so a later call tries this pack again.
    if (fileSystem().touch(kCurrentDirectory, pack.packPath.c_str()) == 0) {
      pack.freshened = true;
      return true;
    }
  }
  return false;
}

}  // namespace lindenmoor
