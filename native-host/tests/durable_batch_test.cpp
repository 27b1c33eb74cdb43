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
    ASSERT_TRUE(batch.flushFiles().ok());
    FileDescriptor late;
    ASSERT_TRUE(openFile(dir + "/late", O_WRONLY | O_CREAT | O_EXCL, 0600, &late).ok());
    ASSERT_TRUE(writeAll(late.get(), "late", "late").ok());
    batch.addOpenFile(late.get(), "late");
    for (const char* name : {"a", "b"}) {
      ASSERT_TRUE(renamePath(dir + "/" + name + ".tmp", dir + "/" + name).ok());
      batch.addDirectory(dir);
    }
    std::vector<std::string> before = faults.calls();
    ASSERT_TRUE(batch.flushDirectories().ok());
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
  Status flushed = batch.flushFiles();
  EXPECT_EQ(flushed.systemError(), EIO);
  EXPECT_EQ(flushed.description(), "fsync " + path + ": input/output error");
}

}  // namespace
}  // namespace lindenmoor
