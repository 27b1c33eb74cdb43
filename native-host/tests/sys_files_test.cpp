/*
 * Checks the file helpers against a scratch directory: what openFile reports when it fails and how
 * it opens, and what removeAll deletes and leaves alone. The Status of a failed call is compared
 * by text, kind and errno value, since callers decide by these. modeText is a plain function of
 * the mode bits and is tested without the fixture.
 */
#include "sys_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "scratch_directory.h"

namespace lindenmoor {
namespace {

// scratch_ must stay above dir_, which is initialised from it; SetUp stops a test whose directory
// could not be made.
class SysFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  ScratchDirectory scratch_{"sys-files"};
  std::string dir_ = scratch_.path();
};

TEST_F(SysFiles, PathWithNulByteIsRefusedWholeNotCutShort) {
  std::string real = dir_ + "/a";
  // The length is given because a literal without it would end at the NUL and leave nothing to
  // append.
  std::string withNul = real + std::string("\0.md", 4);
  FileDescriptor fd;
  Status s = openFile(withNul, O_WRONLY | O_CREAT, 0644, &fd);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.description(), "open " + withNul + ": invalid argument");
  EXPECT_NE(access(real.c_str(), F_OK), 0) << "the shorter path must not be created";
  EXPECT_FALSE(removeAll(withNul).ok());
}

TEST_F(SysFiles, FailureDescriptionNamesOperationPathAndReason) {
  FileDescriptor fd;
  Status s = openFile(dir_ + "/missing/x.md", O_RDONLY, 0, &fd);
  EXPECT_EQ(s.description(), "open " + dir_ + "/missing/x.md: no such file or directory");
}

// A failure tells its kind, so that callers need not read errno after the
// call (which any later call may have changed).
TEST_F(SysFiles, FailuresTellTheirKind) {
  // A regular file that two cases need: O_EXCL finds it in the way, and a path below it fails with
  // ENOTDIR.
  FileDescriptor there;
  ASSERT_TRUE(openFile(dir_ + "/there", O_WRONLY | O_CREAT, 0644, &there).ok());
  struct Case {
    std::string path;
    int flags;
    Status::Kind kind;
    int err;
  } cases[] = {
      {dir_ + "/missing", O_RDONLY, Status::Kind::NotFound, ENOENT},
      {dir_ + "/there", O_WRONLY | O_CREAT | O_EXCL, Status::Kind::Exists, EEXIST},
      {dir_ + "/there/below", O_RDONLY, Status::Kind::System, ENOTDIR},
      {dir_ + std::string("/n\0ul", 5), O_RDONLY, Status::Kind::System, EINVAL},
  };
  // Only a missing and an existing file have kinds of their own here; ENOTDIR and EINVAL share
  // System and are told apart by systemError.
  for (const Case& c : cases) {
    FileDescriptor fd;
    Status s = openFile(c.path, c.flags, 0644, &fd);
    EXPECT_EQ(s.kind(), c.kind) << c.path;
    EXPECT_EQ(s.systemError(), c.err) << c.path;
    EXPECT_EQ(s.isNotFound(), c.kind == Status::Kind::NotFound) << c.path;
    EXPECT_EQ(s.isExists(), c.kind == Status::Kind::Exists) << c.path;
  }
  // A failure made from text alone has no errno behind it, hence kind Other and the value 0.
  Status refused = Status::Failure("not staged");
  EXPECT_EQ(refused.kind(), Status::Kind::Other);
  EXPECT_EQ(refused.systemError(), 0);
  EXPECT_EQ(Status::OK().kind(), Status::Kind::Ok);
}

// The setuid, setgid and sticky bits take the place of an x: small s or t if the execute bit is
// set too, a capital if it is not, so 0644 with setuid gives "rwS".
TEST(ModeText, Table) {
  EXPECT_EQ(modeText(S_IFIFO | 0644), "prw-r--r--");
  EXPECT_EQ(modeText(S_IFCHR | 0666), "crw-rw-rw-");
  EXPECT_EQ(modeText(S_IFBLK | 0660), "brw-rw----");
  EXPECT_EQ(modeText(S_IFSOCK | 0755), "srwxr-xr-x");
  EXPECT_EQ(modeText(S_IFIFO | S_ISUID | S_ISGID | S_ISVTX | 0755), "prwsr-sr-t");
  EXPECT_EQ(modeText(S_IFIFO | S_ISUID | S_ISVTX | 0644), "prwSr--r-T");
}

// The flags do not ask for O_CLOEXEC, so openFile has to add it; otherwise a program started later
// would inherit the descriptor.
TEST_F(SysFiles, OpenedDescriptorsAreCloseOnExec) {
  FileDescriptor fd;
  ASSERT_TRUE(openFile(dir_ + "/f", O_WRONLY | O_CREAT, 0644, &fd).ok());
  EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
}

// One link lies inside the tree and one is itself the argument, as these can take different ways
// through removeAll. A path that never existed counts as removed.
TEST_F(SysFiles, RemoveAllTakesATreeAndNeverFollowsALink) {
  std::string keep = dir_ + "/keep";
  ASSERT_EQ(mkdir(keep.c_str(), 0755), 0);
  FileDescriptor precious;
  ASSERT_TRUE(openFile(keep + "/precious", O_WRONLY | O_CREAT, 0644, &precious).ok());
  std::string tree = dir_ + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(keep.c_str(), (tree + "/sub/link").c_str()), 0);
  ASSERT_EQ(symlink(keep.c_str(), (dir_ + "/toplink").c_str()), 0);

  EXPECT_TRUE(removeAll(tree).ok());
  EXPECT_TRUE(removeAll(dir_ + "/toplink").ok());
  EXPECT_TRUE(removeAll(dir_ + "/never-was").ok());
  EXPECT_NE(access(tree.c_str(), F_OK), 0);
  EXPECT_EQ(access((keep + "/precious").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace lindenmoor
