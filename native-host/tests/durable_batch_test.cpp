#include "durable_batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "fault_file_system.h"
#include "scratch_directory.h"
#include "sys_files.h"

namespace lindenmoor {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Files flushed, renamed between the rounds, their directory flushed once:
// after a power cut the files are there under their names, whole. A file
// added after the first round is flushed with the directories.
TEST(DurableBatchTest, NamesPlacedBetweenTheRoundsOutlastAPowerCut) {
  ScratchDirectory scratch("lindenmoor-durable-batch");
  const std::string dir = scratch.path() + "/d";
  const std::string backups = scratch.path() + "/backups";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(backups.c_str(), 0700), 0);
  FaultFileSystem faults(backups);
  faults.arm(10000, FaultFileSystem::Fault::PowerCut);
  {
    FileSystemOverride faulty(&faults);
    DurableBatch batch;
    for (const char* name : {"a", "b"}) {
      FileDescriptor fd;
      ASSERT_TRUE(openFile(dir + "/" + name + ".tmp", O_WRONLY | O_CREAT | O_EXCL, 0600, &fd).ok());
      ASSERT_TRUE(writeAll(fd.get(), name, name).ok());
      batch.addFile(dir + "/" + name + ".tmp");
    }
    ASSERT_TRUE(batch.flush().ok());
    FileDescriptor late;
    ASSERT_TRUE(openFile(dir + "/late", O_WRONLY | O_CREAT | O_EXCL, 0600, &late).ok());
    ASSERT_TRUE(writeAll(late.get(), "late", "late").ok());
    batch.addOpenFile(late.get(), "late");
    for (const char* name : {"a", "b"}) {
      ASSERT_TRUE(renamePath(dir + "/" + name + ".tmp", dir + "/" + name).ok());
      batch.addDirectory(dir);
    }
    std::vector<std::string> before = faults.calls();
    ASSERT_TRUE(batch.flush().ok());
    std::vector<std::string> after = faults.calls();
    std::vector<std::string> round(after.begin() + before.size(), after.end());
    // The directory once (opened by path) and the late file: two flushes.
    EXPECT_EQ(std::count(round.begin(), round.end(), "flush"), 2);
  }
  faults.dropUnflushed();
  EXPECT_EQ(readFile(dir + "/a"), "a");
  EXPECT_EQ(readFile(dir + "/b"), "b");
  EXPECT_EQ(readFile(dir + "/late"), "late");
}

// A file whose flush fails fails the round: its name must not be placed.
TEST(DurableBatchTest, AFailedFlushFailsTheFirstRound) {
  ScratchDirectory scratch("lindenmoor-durable-batch");
  const std::string path = scratch.path() + "/a.tmp";
  FileDescriptor fd;
  ASSERT_TRUE(openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600, &fd).ok());
  FaultFileSystem faults(scratch.path());
  DurableBatch batch;
  batch.addOpenFile(fd.get(), path);
  faults.arm(1, FaultFileSystem::Fault::Error, EIO);
  FileSystemOverride faulty(&faults);
  Status flushed = batch.flush();
  EXPECT_EQ(flushed.systemError(), EIO);
  EXPECT_EQ(flushed.description(), "fsync " + path + ": input/output error");
}

// A rename of dir/<name>.tmp to dir/<name>, noting what became of it; one
// given a follower adds it while it takes its name.
class Rename final : public Placement {
 public:
  Rename(std::string dir, std::string name, std::vector<std::string>* log)
      : dir_(std::move(dir)), name_(std::move(name)), log_(log) {}
  void follow(Placement* next) { next_ = next; }

  Status place(DurableBatch* batch) override {
    Status renamed = renamePath(dir_ + "/" + name_ + ".tmp", dir_ + "/" + name_);
    log_->push_back((renamed.ok() ? "placed " : "failed ") + name_);
    if (!renamed.ok()) return renamed;
    batch->addDirectory(dir_);
    if (next_ != nullptr) batch->addPlacement(next_);
    return Status::OK();
  }
  void abandon(const Status& why) override {
    log_->push_back("abandoned " + name_ + ": " + why.description());
  }

 private:
  std::string dir_, name_;
  std::vector<std::string>* log_;
  Placement* next_ = nullptr;
};

class DurableBatchPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path() + "/d";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((scratch_.path() + "/backups").c_str(), 0700), 0);
  }
  // A temporary file beside its name, its bytes added to batch.
  void temporary(const std::string& name, DurableBatch* batch) {
    FileDescriptor fd;
    ASSERT_TRUE(openFile(dir_ + "/" + name + ".tmp", O_WRONLY | O_CREAT | O_EXCL, 0600, &fd).ok());
    ASSERT_TRUE(writeAll(fd.get(), name, name).ok());
    batch->addFile(dir_ + "/" + name + ".tmp");
  }
  static int flushes(const std::vector<std::string>& calls, size_t from) {
    return static_cast<int>(std::count(calls.begin() + static_cast<long>(from), calls.end(), "flush"));
  }

  ScratchDirectory scratch_{"lindenmoor-durable-batch"};
  std::string dir_;
  std::vector<std::string> log_;
};

// Each placement takes its name only after the round that flushed its
// bytes, and a placement added while another takes its name waits for the
// round after, which flushes the first one's directory: a power cut
// between the two keeps the first name and never the second alone.
TEST_F(DurableBatchPlacementTest, APlacementAddedDuringARoundWaitsForTheNext) {
  FaultFileSystem faults(scratch_.path() + "/backups");
  faults.arm(10000, FaultFileSystem::Fault::PowerCut);
  {
    FileSystemOverride faulty(&faults);
    DurableBatch batch;
    Rename first(dir_, "first", &log_), second(dir_, "second", &log_);
    first.follow(&second);
    temporary("first", &batch);
    temporary("second", &batch);
    batch.addPlacement(&first);
    ASSERT_TRUE(batch.flush().ok());
    EXPECT_EQ(log_, std::vector<std::string>{"placed first"});
    ASSERT_TRUE(batch.flush().ok());
    EXPECT_EQ(log_, (std::vector<std::string>{"placed first", "placed second"}));
    // The cut comes before the round that flushes the second's directory.
  }
  faults.dropUnflushed();
  EXPECT_EQ(readFile(dir_ + "/first"), "first");
  struct stat info;
  EXPECT_NE(::stat((dir_ + "/second").c_str(), &info), 0) << "its name was never flushed";
}

// A failed round gives up every placement still waiting, with its failure,
// and the batch flushes nothing ever after: the failure comes back instead.
TEST_F(DurableBatchPlacementTest, AFailedRoundAbandonsTheWaitingAndIsNeverTriedAgain) {
  FaultFileSystem faults(scratch_.path() + "/backups");
  DurableBatch batch;
  Rename a(dir_, "a", &log_);
  temporary("a", &batch);
  batch.addPlacement(&a);
  faults.arm(2, FaultFileSystem::Fault::Error, EIO);  // the open, then its flush
  FileSystemOverride faulty(&faults);
  Status failed = batch.flush();
  ASSERT_EQ(failed.systemError(), EIO);
  const std::string why = "fsync " + dir_ + "/a.tmp: input/output error";
  EXPECT_EQ(failed.description(), why);
  EXPECT_EQ(log_, std::vector<std::string>{"abandoned a: " + why});
  Rename b(dir_, "b", &log_);
  temporary("b", &batch);
  batch.addPlacement(&b);
  size_t before = faults.calls().size();
  EXPECT_EQ(batch.flush().description(), why);
  EXPECT_EQ(flushes(faults.calls(), before), 0);
  EXPECT_EQ(log_.back(), "abandoned b: " + why);
  struct stat info;
  EXPECT_NE(::stat((dir_ + "/a").c_str(), &info), 0);
}

// A placement that fails gives up the ones after it in its round; the next
// round still flushes the directory of the name taken before it.
TEST_F(DurableBatchPlacementTest, AFailedPlacementStopsItsRoundButNotTheNamesTaken) {
  FaultFileSystem faults(scratch_.path() + "/backups");
  faults.arm(0, FaultFileSystem::Fault::None);
  FileSystemOverride faulty(&faults);
  DurableBatch batch;
  Rename a(dir_, "a", &log_), missing(dir_, "missing", &log_), c(dir_, "c", &log_);
  temporary("a", &batch);
  temporary("c", &batch);
  batch.addPlacement(&a);
  batch.addPlacement(&missing);
  batch.addPlacement(&c);
  Status failed = batch.flush();
  EXPECT_TRUE(failed.isNotFound()) << failed.description();
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_EQ(log_[0], "placed a");
  EXPECT_EQ(log_[1], "failed missing");
  EXPECT_EQ(log_[2], "abandoned c: " + failed.description());
  size_t before = faults.calls().size();
  EXPECT_TRUE(batch.flush().ok());
  EXPECT_EQ(flushes(faults.calls(), before), 1) << "the directory of a";
}

}  // namespace
}  // namespace lindenmoor
