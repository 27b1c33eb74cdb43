#include "git/git_loose_objects.h"

#include <git2.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell_command.h"
#include "sys_files.h"
#include "scratch_directory.h"

namespace lindenmoor {
namespace {


std::string hex(const git_oid& id) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &id);
  return text;
}

class LooseObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    git_libgit2_init();
    ASSERT_FALSE(repo_.empty());
    runShell("git init -q " + repo_);
    ASSERT_EQ(git_odb_open(&odb_, (repo_ + "/.git/objects").c_str()), 0);
  }
  void TearDown() override {
    git_odb_free(odb_);
    git_libgit2_shutdown();
  }
  std::string git(const std::string& args) { return runShell("git -C " + repo_ + " " + args); }
  // Files in objects/ that are not git's own.
  std::string strayFiles() {
    return runShell("find " + repo_ + "/.git/objects -maxdepth 1 -type f");
  }

  ScratchDirectory scratch_{"loose-objects"};
  std::string repo_ = scratch_.path();
  git_odb* odb_ = nullptr;
};

TEST_F(LooseObjects, WrittenObjectsAreGitsOwn) {
  LooseObjectBatch batch(odb_, repo_ + "/.git/objects");
  git_oid blob, again, tree;
  ASSERT_TRUE(batch.add(GIT_OBJECT_BLOB, "page\n", &blob).ok());
  ASSERT_TRUE(batch.add(GIT_OBJECT_BLOB, "page\n", &again).ok());  // once in the batch
  EXPECT_TRUE(git_oid_equal(&blob, &again));
  std::string entry = std::string("100644 a.md") + '\0' + std::string(reinterpret_cast<const char*>(blob.id), 20);
  ASSERT_TRUE(batch.add(GIT_OBJECT_TREE, entry, &tree).ok());
  EXPECT_EQ(git("count-objects"), "0 objects, 0 kilobytes\n") << "nothing visible before write()";
  ASSERT_TRUE(batch.write().ok());

  EXPECT_EQ(hex(blob) + "\n", runShell("printf 'page\\n' | git hash-object --stdin"));
  EXPECT_EQ(git("cat-file -p " + hex(blob)), "page\n");
  EXPECT_EQ(git("ls-tree " + hex(tree)), "100644 blob " + hex(blob) + "\ta.md\n");
  EXPECT_EQ(git("count-objects").substr(0, 9), "2 objects");
  git("fsck --strict --no-dangling --no-progress");
  EXPECT_EQ(strayFiles(), "");
}

// In a DurableBatch the objects take their names after the round that
// flushed them; one prepared after they were added to the batch was not in
// that round, and waits for a round of its own.
TEST_F(LooseObjects, AnObjectPreparedAfterTheBatchTookTheOthersWaits) {
  LooseObjectBatch objects(odb_, repo_ + "/.git/objects");
  git_oid early, late;
  ASSERT_TRUE(objects.add(GIT_OBJECT_BLOB, "early\n", &early).ok());
  DurableBatch batch;
  objects.addTo(&batch);
  ASSERT_TRUE(objects.add(GIT_OBJECT_BLOB, "late\n", &late).ok());
  ASSERT_TRUE(batch.flush().ok());
  ASSERT_TRUE(batch.flush().ok());
  EXPECT_EQ(git("cat-file -t " + hex(early)), "blob\n");
  EXPECT_EQ(git("count-objects").substr(0, 8), "1 object");
  ASSERT_TRUE(objects.write().ok());
  EXPECT_EQ(git("cat-file -p " + hex(late)), "late\n");
  EXPECT_EQ(strayFiles(), "");
}

TEST_F(LooseObjects, ObjectsTheRepositoryHasAreNotWrittenAgain) {
  std::string id = runShell("printf 'known\\n' | git -C " + repo_ + " hash-object -w --stdin").substr(0, 40);
  std::string before = runShell("stat -c %Y.%i " + repo_ + "/.git/objects/" + id.substr(0, 2) + "/" + id.substr(2));
  LooseObjectBatch batch(odb_, repo_ + "/.git/objects");
  git_oid known;
  ASSERT_TRUE(batch.add(GIT_OBJECT_BLOB, "known\n", &known).ok());
  EXPECT_EQ(hex(known), id);
  ASSERT_TRUE(batch.write().ok());
  EXPECT_EQ(runShell("stat -c %Y.%i " + repo_ + "/.git/objects/" + id.substr(0, 2) + "/" + id.substr(2)), before);
}

TEST_F(LooseObjects, ABatchNotWrittenLeavesNothingBehind) {
  {
    LooseObjectBatch batch(odb_, repo_ + "/.git/objects");
    git_oid id;
    ASSERT_TRUE(batch.add(GIT_OBJECT_BLOB, "dropped\n", &id).ok());
  }
  EXPECT_EQ(strayFiles(), "");
  EXPECT_EQ(git("count-objects"), "0 objects, 0 kilobytes\n");
}

TEST_F(LooseObjects, TemporariesLeftByAnEarlierProcessAreNoObstacle) {
  // A host killed while writing left temporaries under the names an earlier
  // scheme gave them (its process id, which a new process may get again)
  // and under the current scheme's prefix.
  std::string id = runShell("printf 'page\\n' | git hash-object --stdin").substr(0, 40);
  std::string objects = repo_ + "/.git/objects/";
  for (const std::string& name : {"tmp_obj_" + id + "_" + std::to_string(::getpid()),
                                  "tmp_obj_" + id + "_0000000000000000"}) {
    runShell("touch " + objects + name);
  }
  LooseObjectBatch batch(odb_, objects);
  git_oid blob;
  ASSERT_TRUE(batch.add(GIT_OBJECT_BLOB, "page\n", &blob).ok());
  ASSERT_TRUE(batch.write().ok());
  EXPECT_EQ(hex(blob), id);
  EXPECT_EQ(git("cat-file -p " + id), "page\n");
}

TEST_F(LooseObjects, FanoutDirectoryRemovedMeanwhileIsMadeAgain) {
  // git gc packs the loose objects and removes the fanout directories it
  // empties, while a host is between preparing an object and putting it in
  // place.
  std::string id = runShell("printf 'packed away\\n' | git hash-object --stdin").substr(0, 40);
  LooseObjectBatch batch(odb_, repo_ + "/.git/objects");
  git_oid blob;
  ASSERT_TRUE(batch.add(GIT_OBJECT_BLOB, "packed away\n", &blob).ok());
  runShell("rmdir " + repo_ + "/.git/objects/" + id.substr(0, 2));
  ASSERT_TRUE(batch.write().ok());
  EXPECT_EQ(git("cat-file -p " + id), "packed away\n");
  EXPECT_EQ(strayFiles(), "");
}

TEST_F(LooseObjects, AFailedWriteLeavesNoTemporaryBehind) {
  std::string id = runShell("printf 'blocked\\n' | git hash-object --stdin").substr(0, 40);
  std::string fanout = repo_ + "/.git/objects/" + id.substr(0, 2);
  {
    LooseObjectBatch batch(odb_, repo_ + "/.git/objects");
    git_oid blob, other;
    ASSERT_TRUE(batch.add(GIT_OBJECT_BLOB, "blocked\n", &blob).ok());
    ASSERT_TRUE(batch.add(GIT_OBJECT_BLOB, "another\n", &other).ok());
    // objects/xx is gone by the time the objects are put in place: a file
    // stands where it was.
    runShell("rm -r " + fanout + " && touch " + fanout);
    EXPECT_FALSE(batch.write().ok());
  }
  EXPECT_EQ(runShell("find " + repo_ + "/.git/objects -name 'tmp_obj_*'"), "");
}

TEST(SyncFiles, FlushesEveryFileAndNamesTheOneThatFails) {
  ScratchDirectory scratch("sync-files");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  std::vector<FileDescriptor> files(4);
  std::vector<int> fds;
  std::vector<std::string> paths;
  for (size_t i = 0; i < files.size(); ++i) {
    paths.push_back(dir + "/f" + std::to_string(i));
    ASSERT_TRUE(openFile(paths.back(), O_WRONLY | O_CREAT, 0644, &files[i]).ok());
    ASSERT_TRUE(writeAll(files[i].get(), "x", paths.back()).ok());
    fds.push_back(files[i].get());
  }
  EXPECT_TRUE(syncFiles(fds, paths).ok());
  fds[2] = -1;
  EXPECT_EQ(syncFiles(fds, paths).description(), "fsync " + paths[2] + ": bad file descriptor");
  removeAll(dir).ignore();
}

}  // namespace
}  // namespace lindenmoor
