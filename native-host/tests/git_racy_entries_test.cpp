#include "git/git_racy_entries.h"

#include <git2.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "sys_files.h"
#include "scratch_directory.h"

namespace lindenmoor {
namespace {

class RacyEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    git_libgit2_init();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    git_libgit2_shutdown();
  }

  // A file and an entry for it: stat data as the file stands (its size off
  // by sizeShift) and the id of recorded, the content the entry was made from.
  void addEntry(const std::string& name, const std::string& content, const std::string& recorded,
                int sizeShift = 0) {
    std::ofstream(dir_ + "/" + name) << content;
    struct stat info;
    ASSERT_TRUE(lstatPath(dir_ + "/" + name, &info).ok());
    IndexEntry entry;
    fillStatFields(info, &entry);
    entry.size += sizeShift;
    entry.mode = kModeFile;
    entry.path = name;
    git_oid id;
    git_odb_hash(&id, recorded.data(), recorded.size(), GIT_OBJECT_BLOB);
    std::memcpy(entry.oid, id.id, 20);
    index_.add(entry);
    if (!haveOldest_) oldest_ = info.st_mtim;
    haveOldest_ = true;
  }

  uint32_t sizeOf(std::string_view path) const { return index_.find(path)->size; }

  // The entries as the host has them: read from an index file.
  void readBack() { ASSERT_TRUE(index_.parse(index_.serialize()).ok()); }

  ScratchDirectory scratch_{"racy-entries"};
  std::string dir_ = scratch_.path();
  GitIndex index_;
  // The first file's time: every entry is modified no earlier, so all are
  // racy against an index written then.
  struct timespec oldest_ = {};
  bool haveOldest_ = false;
};

TEST_F(RacyEntries, OnlyRacilyCleanEntriesWithOtherContentAreSmudged) {
  addEntry("changed", "two\n", "one\n");                // looks clean, content differs
  addEntry("same", "same\n", "same\n");                 // looks clean, content equal
  addEntry("stat-differs", "two\n", "one\n", 1);        // git sees this one by its size
  addEntry("fresh", "new\n", "old\n");                  // staged just now
  readBack();
  smudgeRacyEntries(dir_, oldest_, {"fresh"}, &index_);
  EXPECT_EQ(sizeOf("changed"), 0u);
  EXPECT_EQ(sizeOf("same"), 5u);
  EXPECT_EQ(sizeOf("stat-differs"), 5u);
  EXPECT_EQ(sizeOf("fresh"), 4u);
}

TEST_F(RacyEntries, EntriesOlderThanTheIndexAreTrusted) {
  addEntry("changed", "two\n", "one\n");
  struct timespec later = oldest_;
  later.tv_sec += 1;  // the index was written after the file
  readBack();
  smudgeRacyEntries(dir_, later, {}, &index_);
  EXPECT_EQ(sizeOf("changed"), 4u);
}

TEST_F(RacyEntries, SmudgedSizeIsWrittenAndTheRestKept) {
  addEntry("changed", "two\n", "one\n");
  addEntry("same", "same\n", "same\n");
  GitIndex parsed;
  ASSERT_TRUE(parsed.parse(index_.serialize()).ok());
  smudgeRacyEntries(dir_, oldest_, {}, &parsed);
  GitIndex back;
  ASSERT_TRUE(back.parse(parsed.serialize()).ok());
  EXPECT_EQ(back.find("changed")->size, 0u);
  EXPECT_EQ(back.find("same")->size, 5u);
  EXPECT_EQ(back.find("changed")->mtimeSeconds, index_.find("changed")->mtimeSeconds);
}

}  // namespace
}  // namespace lindenmoor
