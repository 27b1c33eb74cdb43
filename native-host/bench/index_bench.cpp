// The per-page work on a large site that does not depend on the disk:
// reading and checking a 100,000-entry index, writing it back with one entry
// changed, and hashing every tree of it (the trees are compared with HEAD's,
// so only hashing is measured here).
#include <benchmark/benchmark.h>
#include <git2.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "git/git_index_file.h"
#include "git/git_tree_writer.h"

namespace lindenmoor {
namespace {

constexpr size_t kFiles = 100000;

// An index laid out like a generated site: 100 sections of 20 directories
// of 50 pages.
std::string siteIndexBytes() {
  GitIndex index;
  for (size_t i = 0; i < kFiles; ++i) {
    IndexEntry entry;
    char path[64];
    std::snprintf(path, sizeof path, "content/s%03zu/d%02zu/p%06zu.md", i / 1000, (i / 50) % 20, i);
    entry.path = path;
    entry.mode = kModeFile;
    entry.size = static_cast<uint32_t>(200 + i % 300);
    entry.mtimeSeconds = 1700000000;
    for (int b = 0; b < 20; ++b) entry.oid[b] = static_cast<unsigned char>(i * 31 + b);
    index.add(std::move(entry));
  }
  return index.serialize();
}

const std::string& indexBytes() {
  static const std::string bytes = siteIndexBytes();
  return bytes;
}

void BM_ParseIndex(benchmark::State& state) {
  for (auto _ : state) {
    GitIndex index;
    if (!index.parse(indexBytes()).ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(index);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * indexBytes().size()));
}
BENCHMARK(BM_ParseIndex)->Unit(benchmark::kMillisecond);

void BM_WriteIndexWithOneChange(benchmark::State& state) {
  GitIndex index;
  if (!index.parse(indexBytes()).ok()) state.SkipWithError("parse failed");
  std::optional<IndexEntry> page = index.find("content/s050/d10/p050500.md");
  page->size += 1;
  index.add(*page);
  for (auto _ : state) {
    size_t written = 0;
    index.serialize([&written](std::string_view piece) { written += piece.size(); });
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * indexBytes().size()));
}
BENCHMARK(BM_WriteIndexWithOneChange)->Unit(benchmark::kMillisecond);

void BM_HashEveryTree(benchmark::State& state) {
  git_libgit2_init();
  git_odb* odb = nullptr;
  git_odb_new(&odb);
  GitIndex index;
  if (!index.parse(indexBytes()).ok()) state.SkipWithError("parse failed");
  std::vector<TreeSourceEntry> entries(index.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i] = TreeSourceEntry{index.pathAt(i), index.modeAt(i), index.stageAt(i), index.oidAt(i)};
  }
  // The first round prepares every tree (in a directory of its own, never
  // written); then every round finds the root tree among them and only
  // hashes.
  char objectsDirectory[] = "/tmp/index-bench-XXXXXX";
  if (mkdtemp(objectsDirectory) == nullptr) state.SkipWithError("no temporary directory");
  {
    LooseObjectBatch batch(odb, objectsDirectory);
    git_oid root;
    if (!writeIndexTrees(&batch, entries, &root).ok()) state.SkipWithError("hash failed");
    for (auto _ : state) {
      git_oid again;
      if (!writeIndexTrees(&batch, entries, &again).ok()) state.SkipWithError("hash failed");
      benchmark::DoNotOptimize(again);
    }
  }
  std::filesystem::remove_all(objectsDirectory);  // the batch made its fanout directories
  git_odb_free(odb);
  git_libgit2_shutdown();
}
BENCHMARK(BM_HashEveryTree)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lindenmoor

BENCHMARK_MAIN();
