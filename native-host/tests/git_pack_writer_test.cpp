/*
 * Checks PackWriter by giving its output to independent readers: git's own commands and, for the
 * largest blob, libgit2. The first test computes each object's id itself, adds the objects, then
 * calls writeTemporaries() and place() in that order, looking at objects/pack before, between and
 * after the two calls. The second stops short of place() to look at the file modes and at what is
 * left once the writer is gone.
 */
#include "git/git_pack_writer.h"

#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "git/git_shared_permissions.h"
#include "scratch_directory.h"
#include "shell_command.h"

namespace lindenmoor {
namespace {

std::string rawId(const ObjectId& id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }

class PackWriting : public ::testing::Test {
 protected:
  void SetUp() override { runShell("git init -q " + repo_); }

  // Adds the object to the writer and gives its identifier.
  ObjectId add(PackWriter* writer, git_object_t type, const std::string& content) {
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns an id.
    ObjectId id = hashGitObject(git_object_type2string(type), content, &hasher_);
    Status added = writer->add(id, type, content);
    EXPECT_TRUE(added.ok()) << added.description();
    return id;
  }
  std::string git(const std::string& args) { return runShell("git -C " + repo_ + " " + args); }
  std::string packFiles() { return runShell("ls " + packs_); }

  // Members are initialised in the order declared, so scratch_ must come before repo_, and repo_
  // before packs_, which is built from it.
  ScratchDirectory scratch_{"pack-writer"};
  std::string repo_ = scratch_.path();
  std::string packs_ = repo_ + "/.git/objects/pack";
  Sha1Hasher hasher_;
};

// Blobs whose sizes take one to four bytes of an entry's header, text and
// bytes that do not compress, a tree and a commit naming them: git reads
// every one back, finds the pack whole, and its own index of the pack is
// byte for byte the one written.
TEST_F(PackWriting, GitReadsThePackAndIndexesItAlike) {
  std::mt19937 random(7);
  // An entry's first header byte holds four bits of the size and each further one seven: 15 is the
  // last size for one byte, 2047 (11 bits) the last for two, 2048 needs three, and the 1 << 20
  // bytes of noise, a 21-bit number, need four.
  std::vector<std::string> blobs = {"", "short\n", std::string(15, 'a'), std::string(16, 'b'),
                                    std::string(2047, 'c'), std::string(2048, 'd')};
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  blobs.push_back(noise);
  PackWriter writer(packs_);
  std::string tree;
  std::vector<ObjectId> ids;
  for (size_t i = 0; i < blobs.size(); ++i) {
    ids.push_back(add(&writer, GIT_OBJECT_BLOB, blobs[i]));
    // A tree entry is mode, name, a NUL and the 20 raw bytes of the id. The NUL is added as a
    // char, because one inside a literal would end it. git wants the names sorted, which f0 to f6
    // are; an f10 added last would not be.
    tree += "100644 f" + std::to_string(i) + '\0' + rawId(ids.back());
  }
  add(&writer, GIT_OBJECT_BLOB, blobs[1]);  // held once
  ObjectId treeId = add(&writer, GIT_OBJECT_TREE, tree);
  ObjectId commit = add(&writer, GIT_OBJECT_COMMIT,
                        "tree " + objectIdHex(treeId) +
                            "\nauthor A <a@e> 1700000000 +0000\ncommitter A <a@e> 1700000000 +0000\n\npage\n");
  EXPECT_EQ(writer.objectCount(), blobs.size() + 2);
  EXPECT_EQ(packFiles(), "") << "nothing in objects/pack before the files are written";

  std::vector<std::string> files;
  ASSERT_TRUE(writer.writeTemporaries(&files).ok());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].rfind(packs_ + "/tmp_pack_", 0), 0u) << files[0];
  EXPECT_EQ(files[1].rfind(packs_ + "/tmp_idx_", 0), 0u) << files[1];
  EXPECT_EQ(git("count-objects -v 2>/dev/null | grep ^in-pack"), "in-pack: 0\n") << "no pack before place()";
  ASSERT_TRUE(writer.place().ok());
  const std::string base = packs_ + "/" + writer.baseName();
  EXPECT_EQ(packFiles(), writer.baseName() + ".idx\n" + writer.baseName() + ".pack\n");

  for (size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(git("cat-file blob " + objectIdHex(ids[i])), blobs[i]) << i;
  }
  // "tree " is 5 characters, the id 40 and the newline one, which makes 46.
  EXPECT_EQ(git("cat-file -p " + objectIdHex(commit)).substr(0, 46), "tree " + objectIdHex(treeId) + "\n");
  git("verify-pack " + base + ".idx");
  git("update-ref HEAD " + objectIdHex(commit));
  git("fsck --strict --no-dangling --no-progress");
  EXPECT_EQ(git("count-objects -v | grep -E '^(count|in-pack|packs)'"), "count: 0\nin-pack: " +
            std::to_string(blobs.size() + 2) + "\npacks: 1\n");
  // git names a pack by its checksum, as index-pack prints it.
  EXPECT_EQ(runShellLine("cd " + scratch_.path() + " && git index-pack -o again.idx " + base + ".pack"),
            writer.baseName().substr(5));
  EXPECT_EQ(runShell("cmp " + base + ".idx " + scratch_.path() + "/again.idx"), "");

  git_libgit2_init();
  git_odb* odb = nullptr;
  ASSERT_EQ(git_odb_open(&odb, (repo_ + "/.git/objects").c_str()), 0);
  git_odb_object* object = nullptr;
  git_oid oid;
  // The second add of blobs[1] was not put in ids, so the last id is still that of the noise.
  std::memcpy(oid.id, ids.back().data(), kObjectIdSize);
  ASSERT_EQ(git_odb_read(&object, odb, &oid), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(git_odb_object_data(object)), git_odb_object_size(object)),
            noise);
  git_odb_object_free(object);
  git_odb_free(odb);
  git_libgit2_shutdown();
}

// Read-only, as git makes packs, with what core.sharedRepository adds to
// the umask's reading (077 here).
TEST_F(PackWriting, FilesAreReadOnlyAsSharingSaysAndUnplacedOnesGo) {
  const mode_t umask = ::umask(077);
  // 0444 less the umask 077 leaves 0400; group sharing adds 0040 and all adds 0044. 0640 gives
  // 0440, as its owner write bit is not passed on to a read-only file.
  const struct {
    const char* setting;
    mode_t mode;
  } cases[] = {{"umask", 0400}, {"group", 0440}, {"all", 0444}, {"0640", 0440}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    int shared = 0;
    ASSERT_TRUE(parseSharedRepository(c.setting, &shared));
    {
      // The inner block ends the writer's life, without place(), before packFiles() looks at the
      // directory.
      PackWriter writer(packs_, shared);
      add(&writer, GIT_OBJECT_BLOB, std::string("page ") + c.setting + "\n");
      std::vector<std::string> files;
      ASSERT_TRUE(writer.writeTemporaries(&files).ok());
      for (const std::string& file : files) {
        struct stat info;
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode) << file;
      }
    }
    EXPECT_EQ(packFiles(), "") << "the temporaries of a pack not put in place are removed";
  }
  ::umask(umask);
}

}  // namespace
}  // namespace lindenmoor
