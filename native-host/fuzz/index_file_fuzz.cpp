// The index file reader and writer on arbitrary bytes (versions 2 to 4,
// extended flags, sparse and split indexes; an all-zero trailer stands for
// "no checksum", so inputs need none). The input is two bytes giving the
// length of a shared index, that shared index, then the index itself. An
// index that parses (and joins its shared index, when split) must be written
// in bytes that parse to the same entries; a change (an entry added, one
// removed) must come back from those bytes as made; and after the change
// is discarded, the same bytes as before must be written. A cache tree the
// index carries, once read, is written in bytes that read back the same,
// also once brought up to date from the entries.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "git/git_cache_tree.h"
#include "git/git_file_bytes.h"
#include "git/git_index_file.h"

namespace lindenmoor {
namespace {

struct EntryView {
  std::string path;
  uint32_t mode;
  int stage;
  uint16_t flags;
  uint16_t extendedFlags;
  std::string oid;
  uint32_t size;
  bool operator==(const EntryView&) const = default;
};

std::vector<EntryView> viewOf(const GitIndex& index) {
  std::vector<EntryView> out;
  for (const IndexEntry& e : index.entries()) {
    out.push_back(EntryView{e.path, e.mode, e.stage(), e.flags, e.extendedFlags,
                            std::string(reinterpret_cast<const char*>(e.oid), sizeof e.oid), e.size});
  }
  return out;
}

// Parses bytes written by the index, which must succeed.
void reparse(const std::string& written, GitIndex* back) {
  Status parsed = back->parse(written);
  FUZZ_CHECK(parsed.ok(), parsed.description());
  FUZZ_CHECK(!back->split(), "written as a split index");
}

}  // namespace
}  // namespace lindenmoor

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lindenmoor::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lindenmoor;
  if (size < 2) return 0;
  size_t sharedSize = (size_t{data[0]} << 8) | data[1];
  if (sharedSize > size - 2) return 0;
  std::string shared(reinterpret_cast<const char*>(data) + 2, sharedSize);
  std::string bytes(reinterpret_cast<const char*>(data) + 2 + sharedSize, size - 2 - sharedSize);

  GitIndex index;
  if (!index.parse(bytes).ok()) return 0;
  if (index.split() && !index.joinShared(FileBytes(shared)).ok()) return 0;
  const std::vector<EntryView> entries = viewOf(index);
  const std::string written = index.serialize();

  GitIndex back;
  reparse(written, &back);
  FUZZ_CHECK(viewOf(back) == entries, "entries changed by writing");
  FUZZ_CHECK(back.version() == index.writtenVersion(), "version");
  FUZZ_CHECK(back.serialize() == written, "a second writing differs");

  // A change: an entry added in the middle of the names, the first removed.
  IndexEntry added;
  added.path = entries.empty() ? "fuzz" : entries[entries.size() / 2].path + "~";
  added.mode = kModeFile;
  added.size = 7;
  index.add(added);
  if (!entries.empty()) index.remove(entries.front().path);
  const std::vector<EntryView> changed = viewOf(index);
  GitIndex after;
  reparse(index.serialize(), &after);
  FUZZ_CHECK(viewOf(after) == changed, "the change did not come back");

  index.discardChanges();
  FUZZ_CHECK(index.serialize() == written, "discarding the change left a trace");

  CacheTree cache;
  if (index.cacheTree().empty() || !CacheTree::parse(index.cacheTree(), &cache).ok()) return 0;
  auto roundTrip = [](const CacheTree& tree) {
    std::string payload = tree.serialize();
    CacheTree again;
    FUZZ_CHECK(CacheTree::parse(payload, &again).ok(), "a cache tree written does not read back");
    FUZZ_CHECK(again.serialize() == payload, "a cache tree read back is written otherwise");
  };
  roundTrip(cache);
  cache.invalidate(added.path);
  cache.update(TreeSource{index.size(), [&index](size_t i) {
    return TreeSourceEntry{index.pathAt(i), index.modeAt(i), index.stageAt(i), index.oidAt(i),
                           index.extendedFlagsAt(i)};
  }});
  roundTrip(cache);
  return 0;
}
