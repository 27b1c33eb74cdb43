#include "git/git_index_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "git/git_lock_file.h"
#include "scratch_directory.h"

namespace lindenmoor {
namespace {

IndexEntry entryNamed(const std::string& path, unsigned char tag) {
  IndexEntry e;
  e.path = path;
  e.mode = kModeFile;
  e.size = 7;
  e.oid[0] = tag;
  return e;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The file written is the index's own bytes, checksum included, whether its
// bytes go out beside the checksum (16,000 entries) or before it (4,000),
// in parts with the disk set to work between them (110,000, over 8 MiB),
// and wherever the index changed since it was read.
TEST(IndexWriter, WritesTheIndexsOwnBytes) {
  ScratchDirectory scratch("lindenmoor-index-writer");
  for (int entries : {4000, 16000, 110000}) {
    SCOPED_TRACE(entries);
    GitIndex built;
    char path[32];
    for (int i = 0; i < entries; ++i) {
      std::snprintf(path, sizeof path, "d%03d/p%05d.md", i / 100, i);
      built.add(entryNamed(path, static_cast<unsigned char>(i)));
    }
    const std::string read = built.serialize();
    if (entries == 110000) ASSERT_GT(read.size(), 8u << 20);
    const std::function<void(GitIndex*)> changes[] = {
        [](GitIndex*) {},
        [](GitIndex* index) { index->add(entryNamed("d020/p02000.md", 200)); },
        [](GitIndex* index) { index->add(entryNamed("d000/p00000.mdx", 3)); },
        [](GitIndex* index) { index->setCacheTree(std::string("\0" "-1 0\n", 6)); },
    };
    int n = 0;
    for (const auto& change : changes) {
      SCOPED_TRACE(n);
      GitIndex index, same;
      ASSERT_TRUE(index.parse(read).ok());
      ASSERT_TRUE(same.parse(read).ok());
      change(&index);
      change(&same);
      const std::string target = scratch.path() + "/index" + std::to_string(entries) + "-" +
                                 std::to_string(n++);
      LockFile lock;
      ASSERT_TRUE(LockFile::acquire(target, std::chrono::milliseconds(0), &lock).ok());
      ASSERT_TRUE(writeIndexFile(index, &lock).ok());
      ASSERT_TRUE(lock.commit().ok());
      EXPECT_EQ(contents(target), same.serialize());
    }
  }
}

}  // namespace
}  // namespace lindenmoor
