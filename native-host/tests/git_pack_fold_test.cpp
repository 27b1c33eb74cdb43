#include "git/git_pack_fold.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "git/git_pack_writer.h"
#include "scratch_directory.h"
#include "shell_command.h"

namespace lindenmoor {
namespace {

class PackFold : public ::testing::Test {
 protected:
  void SetUp() override { runShell("git init -q " + repo_); }

  // A pack of the host's kind holding two blobs; gives their identifiers.
  std::vector<std::string> hostPack(int n) { return hostPack(packs_, n); }
  std::vector<std::string> hostPack(const std::string& packs, int n) {
    PackWriter writer(packs);
    std::vector<std::string> ids;
    for (const std::string& text : {"page " + std::to_string(n) + "\n", std::string("shared\n")}) {
      ObjectId id = hashGitObject("blob", text, &hasher_);
      EXPECT_TRUE(writer.add(id, GIT_OBJECT_BLOB, text).ok());
      ids.push_back(objectIdHex(id));
    }
    std::vector<std::string> files;
    EXPECT_TRUE(writer.writeTemporaries(&files).ok());
    EXPECT_TRUE(writer.place().ok());
    return ids;
  }
  std::string git(const std::string& args) { return runShell("git -C " + repo_ + " " + args); }
  std::string packFiles() { return runShell("cd " + packs_ + " && ls"); }
  size_t fold(size_t atLeast) {
    size_t folded = 0;
    Status status = foldSmallPacks(packs_, 0, atLeast, &folded);
    EXPECT_TRUE(status.ok()) << status.description();
    return folded;
  }

  ScratchDirectory scratch_{"pack-fold"};
  std::string repo_ = scratch_.path();
  std::string packs_ = repo_ + "/.git/objects/pack";
  Sha1Hasher hasher_;
};

// Eight of the host's packs go into one that git reads and indexes alike;
// a pack of git's own with deltas and a kept one stay as they are.
TEST_F(PackFold, SmallPacksOfWholeObjectsBecomeOne) {
  std::vector<std::string> ids;
  for (int n = 0; n < 8; ++n) {
    for (const std::string& id : hostPack(n)) ids.push_back(id);
  }
  std::string text(4000, 'x');
  std::string deltas = runShell("cd " + repo_ + " && (printf '" + text + "a' | git hash-object -w --stdin; printf '" +
                                text + "b' | git hash-object -w --stdin) | git pack-objects -q .git/objects/pack/pack");
  std::string kept = runShellLine("cd " + repo_ + " && printf 'kept\\n' | git hash-object -w --stdin | "
                                  "git pack-objects -q .git/objects/pack/pack");
  runShell("touch " + packs_ + "/pack-" + kept + ".keep");
  ASSERT_NE(git("verify-pack -v " + packs_ + "/pack-" + deltas.substr(0, 40) + ".idx").find("chain length = 1"),
            std::string::npos) << "git's pack holds a delta";
  std::string others = "pack-" + deltas.substr(0, 40) + ".idx\npack-" + deltas.substr(0, 40) + ".pack\npack-" +
                       kept + ".idx\npack-" + kept + ".keep\npack-" + kept + ".pack\n";

  EXPECT_EQ(fold(9), 0u) << "eight are fewer than nine";
  EXPECT_EQ(fold(8), 8u);
  std::string left = packFiles();
  for (const std::string& name : {deltas.substr(0, 40), kept}) {
    EXPECT_NE(left.find("pack-" + name + ".pack"), std::string::npos) << name;
  }
  std::vector<std::string> idx;
  for (size_t at = 0; (at = left.find(".idx", at)) != std::string::npos; at += 4) {
    size_t start = left.rfind('\n', at);
    idx.push_back(left.substr(start == std::string::npos ? 0 : start + 1, at - start - 1 + 4));
  }
  ASSERT_EQ(idx.size(), 3u) << left;
  std::string folded;
  for (const std::string& name : idx) {
    if (others.find(name) == std::string::npos) folded = packs_ + "/" + name;
  }
  ASSERT_FALSE(folded.empty()) << left;
  std::string base = folded.substr(0, folded.size() - 4);
  git("verify-pack " + folded);
  EXPECT_EQ(runShellLine("cd " + scratch_.path() + " && git index-pack -o again.idx " + base + ".pack"),
            base.substr(base.size() - 40));
  EXPECT_EQ(runShell("cmp " + folded + " " + scratch_.path() + "/again.idx"), "");
  EXPECT_EQ(runShellLine("git show-index < " + folded + " | wc -l"), "9") << "eight pages' blobs, one shared";
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(git("cat-file blob " + ids[i]), i % 2 ? "shared\n" : "page " + std::to_string(i / 2) + "\n");
  }
}

// A pack more than twice the size of the smaller ones together stays out
// of their fold, until as much is new beside it.
TEST_F(PackFold, APackMuchLargerThanTheRestWaits) {
  PackWriter large(packs_);
  std::string noise(64 * 1024, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(large.add(hashGitObject("blob", noise, &hasher_), GIT_OBJECT_BLOB, noise).ok());
  std::vector<std::string> files;
  ASSERT_TRUE(large.writeTemporaries(&files).ok());
  ASSERT_TRUE(large.place().ok());
  const std::string largePack = large.baseName() + ".pack";
  for (int n = 0; n < 8; ++n) hostPack(n);
  EXPECT_EQ(fold(8), 8u);
  std::string left = packFiles();
  EXPECT_NE(left.find(largePack), std::string::npos) << left;
  EXPECT_EQ(runShellLine("ls " + packs_ + "/*.idx | wc -l"), "2");
}

// An index over several packs names the host's packs too: none goes while
// there is one, and git fsck stays clean. A pack with a bitmap stays too.
TEST_F(PackFold, NothingIsFoldedBesideAMultiPackIndexNorAPackWithABitmap) {
  for (int n = 0; n < 8; ++n) hostPack(n);
  git("multi-pack-index write");
  std::string before = packFiles();
  ASSERT_NE(before.find("multi-pack-index"), std::string::npos) << before;
  EXPECT_EQ(fold(8), 0u);
  EXPECT_EQ(packFiles(), before);
  EXPECT_EQ(runShell("git -C " + repo_ + " fsck --no-progress >/dev/null 2>&1 && echo clean"), "clean\n");

  runShell("rm " + packs_ + "/multi-pack-index");
  std::string listing = packFiles();
  std::string first = listing.substr(0, listing.find(".idx"));
  runShell("touch " + packs_ + "/" + first + ".bitmap");
  EXPECT_EQ(fold(7), 7u);
  EXPECT_NE(packFiles().find(first + ".pack"), std::string::npos) << "the pack with a bitmap stays";
}

TEST_F(PackFold, APackThatDoesNotCheckOutIsLeftAndStopsTheFold) {
  for (int n = 0; n < 8; ++n) hostPack(n);
  std::string before = packFiles();
  // One byte of the first pack's first entry changed: its CRC no longer fits.
  std::string first = packs_ + "/" + before.substr(0, before.find('\n') - 4) + ".pack";
  runShell("chmod u+w " + first + " && printf 'Z' | dd of=" + first +
           " bs=1 seek=14 conv=notrunc status=none");
  EXPECT_EQ(fold(8), 0u);
  EXPECT_EQ(packFiles(), before);
  EXPECT_EQ(fold(7), 7u);
  EXPECT_NE(packFiles().find(before.substr(0, before.find('\n'))), std::string::npos)
      << "the pack that does not check out stays";
}

// A power cut at any call of a fold loses no object: the old packs go only
// once the new one lasts, its bytes and its names.
TEST_F(PackFold, APowerCutAnywhereLosesNoObject) {
  const std::string backups = scratch_.path() + "/backups";
  ASSERT_EQ(::mkdir(backups.c_str(), 0700), 0);
  for (int n = 1;; ++n) {
    SCOPED_TRACE("power cut at call " + std::to_string(n));
    const std::string repo = scratch_.path() + "/cut" + std::to_string(n);
    runShell("git init -q " + repo);
    std::vector<std::string> ids;
    for (int p = 0; p < 8; ++p) {
      for (const std::string& id : hostPack(repo + "/.git/objects/pack", p)) ids.push_back(id);
    }
    FaultFileSystem faults(backups);
    faults.arm(n, FaultFileSystem::Fault::PowerCut);
    {
      FileSystemOverride faulty(&faults);
      foldSmallPacks(repo + "/.git/objects/pack", 0, 8).ignore();
    }
    const bool struck = faults.struck();
    // A cut after the fold may bring back old packs whose removal was not
    // flushed yet: their objects are in the new pack too.
    const std::string packsLeft = runShellLine("ls " + repo + "/.git/objects/pack/*.idx | wc -l");
    faults.dropUnflushed();
    std::string list;
    for (const std::string& id : ids) list += id + "\\n";
    EXPECT_EQ(runShell("printf '" + list + "' | git -C " + repo + " cat-file --batch-check | grep -c ' blob '"),
              std::to_string(ids.size()) + "\n");
    runShell("git -C " + repo + " fsck --strict --no-dangling --no-progress 2>&1");
    if (!struck) {
      EXPECT_EQ(packsLeft, "1") << "folded";
      EXPECT_GT(n, 10) << "a fold makes more calls than that";
      break;
    }
  }
}

}  // namespace
}  // namespace lindenmoor
