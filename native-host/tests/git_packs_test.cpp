/*
 * Checks PackDirectory::freshen(), which tells whether a pack holds an object and, on a hit,
 * brings that pack's modification time up to now. The fixture has git build one pack and dates it
 * to 2000, so a recent time shows that freshen() touched it. Each test runs once per index
 * version.
 */
#include "git/git_packs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_directory.h"
#include "shell_command.h"

namespace lindenmoor {
namespace {

ObjectId idOf(const std::string& hex) {
  ObjectId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return id;
}

time_t modified(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mtime;
}

// A repository whose objects are all in one pack, with an index of the given
// version, and the pack's file set far back in time.
class Packs : public ::testing::TestWithParam<int> {
 protected:
  // rev-list prints ids with paths, and cut keeps the ids for pack-objects, which prints the hash
  // that goes into the pack's name. show-index has the id in its second column for both index
  // versions.
  void SetUp() override {
    runShell("git init -q " + repo_ + " && cd " + repo_ +
             " && for i in $(seq 1 100); do echo $i > f$i; done && git add . && "
             "git -c user.name=T -c user.email=t@e commit -qm all");
    std::string base = runShellLine("cd " + repo_ + " && git rev-list --objects HEAD | cut -d' ' -f1 | "
                                    "git pack-objects -q --index-version=" + std::to_string(GetParam()) +
                                    " .git/objects/pack/pack");
    pack_ = repo_ + "/.git/objects/pack/pack-" + base + ".pack";
    runShell("touch -d 2000-01-01 " + pack_);
    std::istringstream listed(runShell("git -C " + repo_ + " show-index < " + repo_ +
                                       "/.git/objects/pack/pack-" + base + ".idx | cut -d' ' -f2"));
    for (std::string hex; listed >> hex;) objects_.push_back(hex);
    ASSERT_EQ(objects_.size(), 102u);  // 100 blobs, a tree, a commit
  }

  ScratchDirectory scratch_{"packs"};
  std::string repo_ = scratch_.path();
  std::string pack_;
  std::vector<std::string> objects_;
};

TEST_P(Packs, EveryPackedObjectFreshensItsPack) {
  PackDirectory packs(repo_ + "/.git/objects/pack");
  // Misses are tried first, as a single hit would already move the time. The two ids fall in the
  // first and last of the index's 256 first-byte buckets.
  EXPECT_FALSE(packs.freshen(idOf("00000000000000000000000000000000000000ff")));
  EXPECT_FALSE(packs.freshen(idOf("ffffffffffffffffffffffffffffffffffffffff")));
  EXPECT_LT(modified(pack_), 1000000000) << "a miss touches nothing";
  for (const std::string& hex : objects_) EXPECT_TRUE(packs.freshen(idOf(hex))) << hex;
  EXPECT_GT(modified(pack_), time(nullptr) - 60);
}

TEST_P(Packs, ACruftPackIsNotFreshened) {
  // Taking off the five characters of ".pack" leaves the base name; a .mtimes file beside a pack
  // marks it as cruft.
  runShell("cd " + repo_ + " && touch " + pack_.substr(0, pack_.size() - 5) + ".mtimes");
  PackDirectory packs(repo_ + "/.git/objects/pack");
  EXPECT_FALSE(packs.freshen(idOf(objects_.front())));
  EXPECT_LT(modified(pack_), 1000000000);
}

TEST_P(Packs, AnIndexCutShortListsNothing) {
  // For 102 objects an index takes 3512 bytes in version 1 and 3928 in version 2, so 2000 bytes
  // end past the fan-out table, among the ids. Some ids are still whole in the file, yet none may
  // be found.
  runShell("cd " + repo_ + "/.git/objects/pack && for f in *.idx; do truncate -s 2000 $f; done");
  PackDirectory packs(repo_ + "/.git/objects/pack");
  for (const std::string& hex : objects_) EXPECT_FALSE(packs.freshen(idOf(hex))) << hex;
}

INSTANTIATE_TEST_SUITE_P(IndexVersions, Packs, ::testing::Values(1, 2));

}  // namespace
}  // namespace lindenmoor
