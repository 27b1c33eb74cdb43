#include "git/git_file_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "held_paths.h"
#include "scratch_directory.h"
#include "sys_files.h"

namespace lindenmoor {
namespace {

// Another program truncating a mapped file in place: what is gone reads as
// zeros and is counted, rather than ending the process with SIGBUS; what is
// left reads as before.
TEST(FileBytes, AFileCutShortUnderItsMappingReadsAsZerosAndIsCounted) {
  ScratchDirectory dir("lindenmoor-file-bytes");
  std::string path = dir.path() + "/index";
  const size_t pageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::string content(3 * pageSize, 'x');
  FileDescriptor fd;
  ASSERT_TRUE(openFile(path, O_RDWR | O_CREAT, 0600, &fd).ok());
  ASSERT_TRUE(writeAll(fd.get(), content, path).ok());
  FileBytes bytes;
  ASSERT_TRUE(FileBytes::map(fd.get(), content.size(), path, &bytes).ok());
  EXPECT_EQ(bytes.data()[2 * pageSize], 'x');

  const size_t before = cutMappingReads();
  ASSERT_EQ(::ftruncate(fd.get(), 100), 0);
  EXPECT_EQ(bytes.data()[50], 'x');
  EXPECT_EQ(cutMappingReads(), before);
  EXPECT_EQ(bytes.data()[2 * pageSize + 7], '\0');
  EXPECT_EQ(bytes.data()[pageSize], '\0');
  EXPECT_EQ(cutMappingReads(), before + 2);
  // The page read as zeros stays readable, and writable as the mapping was.
  bytes.data()[pageSize] = 'y';
  EXPECT_EQ(bytes.data()[pageSize], 'y');
  EXPECT_EQ(cutMappingReads(), before + 2);
}

// Out of its watched mappings, a SIGBUS still ends the process by it.
TEST(FileBytesDeathTest, AFileCutShortAfterItsMappingWasLetGoStillFaults) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer takes the fault for its own report";
#endif
  ScratchDirectory dir("lindenmoor-file-bytes");
  std::string path = dir.path() + "/file";
  const size_t pageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EXIT(
      {
        FileDescriptor fd;
        openFile(path, O_RDWR | O_CREAT, 0600, &fd).ignore();
        writeAll(fd.get(), std::string(2 * pageSize, 'x'), path).ignore();
        holdPath(path);  // the handler is in place
        void* raw = ::mmap(nullptr, 2 * pageSize, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        ::ftruncate(fd.get(), 0);
        volatile char c = static_cast<const char*>(raw)[pageSize];
        (void)c;
      },
      ::testing::KilledBySignal(SIGBUS), "");
  // The held file went with the process.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace lindenmoor
