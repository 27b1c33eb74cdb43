/*
 * Drives LockFile through temporary files to pin down when a target's contents change and when its
 * ".lock" name appears and goes. The fixture gives each test a scratch directory and a target path
 * inside it; the tests then acquire a lock, write, optionally close, and either commit, place a
 * replacement or let the object end. Outcomes are checked from the file system rather than from
 * the lock's own state. A second LockFile, or a lock file written by hand, plays the competing
 * holder.
 */
#include "git/git_lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "scratch_directory.h"

namespace lindenmoor {
namespace {

using std::chrono::milliseconds;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    target_ = dir_ + "/index";
  }

  static bool exists(const std::string& path) {
    struct stat info;
    // lstat does not follow symbolic links, so a link whose target is missing still counts as
    // existing.
    return ::lstat(path.c_str(), &info) == 0;
  }
  static std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The temporary stream is destroyed at the end of the statement, so the text is written and the
  // file closed before the caller's next line. An existing file is truncated first.
  static void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // Whether the process holds a file open that was removed from path.
  static bool openAsDeleted(const std::string& path) {
    // Linux lists the process's open descriptors here as links. A link that cannot be read is
    // skipped through the error code instead of throwing.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code failed;
      std::filesystem::path target = std::filesystem::read_symlink(fd.path(), failed);
      // For an unlinked file the kernel appends a suffix to the link text: "/tmp/s/main" reads as
      // "/tmp/s/main (deleted)". The path must therefore be absolute and free of symbolic links,
      // or nothing matches.
      if (!failed && target.string() == path + " (deleted)") return true;
    }
    return false;
  }

  ScratchDirectory scratch_{"lindenmoor-lock"};
  // Members initialise in declaration order, so scratch_ must stay above dir_, which takes its
  // path.
  std::string dir_ = scratch_.path();
  std::string target_;
};

TEST_F(LockFileTest, CommitReplacesTheTargetAndReleases) {
  put(target_, "old");
  LockFile lock;
  ASSERT_TRUE(LockFile::acquire(target_, milliseconds(0), &lock).ok());
  EXPECT_TRUE(exists(target_ + ".lock"));
  ASSERT_TRUE(lock.write("new").ok());
  ASSERT_TRUE(lock.commit().ok());
  EXPECT_EQ(contents(target_), "new");
  EXPECT_FALSE(exists(target_ + ".lock"));
  // The lock can be taken again at once.
  LockFile again;
  EXPECT_TRUE(LockFile::acquire(target_, milliseconds(0), &again).ok());
}

TEST_F(LockFileTest, ClosedForCommitIsStillHeldAndCommitsItsBytes) {
  put(target_, "old");
  LockFile lock;
  ASSERT_TRUE(LockFile::acquire(target_, milliseconds(0), &lock).ok());
  ASSERT_TRUE(lock.write("new index").ok());
  ASSERT_TRUE(lock.closeForCommit().ok());
  LockFile other;
  EXPECT_FALSE(LockFile::acquire(target_, milliseconds(0), &other).ok()) << "still locked";
  EXPECT_EQ(contents(target_), "old");
  ASSERT_TRUE(lock.commit().ok());
  EXPECT_EQ(contents(target_), "new index");
  EXPECT_FALSE(exists(target_ + ".lock"));
}

TEST_F(LockFileTest, AbandonedLockIsRemovedAndTargetKept) {
  put(target_, "old");
  {
    // The inner scope ends the lock without a commit, so its destructor has to do the cleanup
    // checked below.
    LockFile lock;
    ASSERT_TRUE(LockFile::acquire(target_, milliseconds(0), &lock).ok());
    ASSERT_TRUE(lock.write("half").ok());
    ASSERT_TRUE(lock.flush().ok());
  }
  EXPECT_FALSE(exists(target_ + ".lock"));
  EXPECT_EQ(contents(target_), "old");
}

TEST_F(LockFileTest, ForeignLockIsWaitedForAndLeftAlone) {
  put(target_ + ".lock", "theirs");
  LockFile lock;
  // The clock starts before the call and is a steady one, so a change of system time cannot upset
  // the 100 ms lower bound checked below.
  auto started = std::chrono::steady_clock::now();
  Status taken = LockFile::acquire(target_, milliseconds(100), &lock);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(taken.ok());
  // Who holds it cannot be told: the line says how to find out and what to do.
  EXPECT_EQ(taken.description(),
            "open " + target_ + ".lock: file exists (another git command may be using the "
            "repository, or a process that ended left the lock behind: when no git command is "
            "running there, remove " + target_ + ".lock)");
  EXPECT_GE(waited, milliseconds(100));
  EXPECT_EQ(contents(target_ + ".lock"), "theirs");
  lock.release();  // holds nothing: must not remove their lock
  EXPECT_EQ(contents(target_ + ".lock"), "theirs");
}

TEST_F(LockFileTest, ReplacementIsPlacedWhileTheLockStaysHeld) {
  put(target_, "old");
  put(target_ + ".lock.new", "left by a holder that was killed");
  LockFile lock;
  ASSERT_TRUE(LockFile::acquire(target_, milliseconds(0), &lock).ok());
  // From here writes go to the ".lock.new" file, not to the lock file. Renaming that one over the
  // target leaves ".lock" in place, which is why the lock can outlast the placement.
  ASSERT_TRUE(lock.beginReplacement().ok());
  ASSERT_TRUE(lock.write("new").ok());
  ASSERT_TRUE(lock.closeForCommit().ok());
  EXPECT_EQ(contents(target_), "old");
  ASSERT_TRUE(lock.placeReplacement().ok());
  EXPECT_EQ(contents(target_), "new");
  EXPECT_FALSE(exists(target_ + ".lock.new"));
  LockFile other;
  EXPECT_FALSE(LockFile::acquire(target_, milliseconds(0), &other).ok()) << "still locked";
  lock.release();
  EXPECT_FALSE(exists(target_ + ".lock"));
  EXPECT_EQ(contents(target_), "new");
}

// Placed by a batch, after the round that flushed it: a replacement leaves
// the lock held; the lock file itself lets it go, and the target's old file
// stays open (unlinked by the rename) until the LockFile ends.
TEST_F(LockFileTest, PlacedByABatchAsCommitAndPlaceReplacementAre) {
  // Two locks take the two routes through one batch: the index through a replacement, the branch
  // through its lock file itself.
  const std::string branch = dir_ + "/main";
  put(target_, "old index");
  put(branch, "old branch");
  LockFile index, head;
  ASSERT_TRUE(LockFile::acquire(target_, milliseconds(0), &index).ok());
  ASSERT_TRUE(index.beginReplacement().ok());
  ASSERT_TRUE(index.write("new index").ok());
  ASSERT_TRUE(index.closeForCommit().ok());
  ASSERT_TRUE(LockFile::acquire(branch, milliseconds(0), &head).ok());
  ASSERT_TRUE(head.write("new branch").ok());
  ASSERT_TRUE(head.closeForCommit().ok());

  DurableBatch batch;
  batch.addFile(index.writtenPath());
  batch.addFile(head.writtenPath());
  // The batch is given addresses, so both locks must still exist when it is flushed.
  batch.addPlacement(&index);
  batch.addPlacement(&head);
  EXPECT_EQ(contents(target_), "old index") << "nothing placed before its round";
  ASSERT_TRUE(batch.flush().ok());
  EXPECT_EQ(contents(target_), "new index");
  EXPECT_EQ(contents(branch), "new branch");
  EXPECT_TRUE(exists(target_ + ".lock")) << "the index stays locked";
  EXPECT_FALSE(exists(branch + ".lock"));
  // The old branch file: gone from the directory, still open.
  EXPECT_TRUE(openAsDeleted(branch));
  ASSERT_TRUE(batch.flush().ok());  // the directory of both
  index.release();
  EXPECT_FALSE(exists(target_ + ".lock"));
  // Assigning an empty LockFile makes head give up what it held, including the old branch file.
  // The earlier check that this file was open keeps the next one from passing merely because the
  // path never matched.
  head = LockFile();
  EXPECT_FALSE(openAsDeleted(branch));
}

TEST_F(LockFileTest, ReplacementNotPlacedGoesWithTheLock) {
  put(target_, "old");
  {
    // Neither closed nor placed, so the destructor has two files to remove: the lock and the
    // unfinished replacement.
    LockFile lock;
    ASSERT_TRUE(LockFile::acquire(target_, milliseconds(0), &lock).ok());
    ASSERT_TRUE(lock.beginReplacement().ok());
    ASSERT_TRUE(lock.write("dropped").ok());
  }
  EXPECT_EQ(contents(target_), "old");
  EXPECT_FALSE(exists(target_ + ".lock"));
  EXPECT_FALSE(exists(target_ + ".lock.new"));
}

TEST_F(LockFileTest, LockFileOfTheNextHolderSurvivesTheFormerOne) {
  LockFile first;
  ASSERT_TRUE(LockFile::acquire(target_, milliseconds(0), &first).ok());
  ASSERT_TRUE(first.write("one").ok());
  ASSERT_TRUE(first.commit().ok());
  // The commit freed the lock name, so this file stands for a new holder's lock. A release that
  // removed the name without checking that it still held it would delete this one.
  put(target_ + ".lock", "next holder");
  first.release();  // after its commit, the name belongs to someone else
  EXPECT_EQ(contents(target_ + ".lock"), "next holder");
}

}  // namespace
}  // namespace lindenmoor
