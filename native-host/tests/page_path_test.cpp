/*
 * Runs findPagePlace against a real tree on disk and checks how it splits a gitpath and a filepath
 * into a working tree, a path to stage and an open directory, or which reason it gives for a
 * refusal. The fixture builds that tree anew before each of its tests, because the answers depend
 * on what the links, the FIFO and the directories there really are. Tables then name paths in the
 * tree and the exact results. The isDotGit test needs no tree and stands outside the fixture.
 */
#include "page_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "scratch_directory.h"

using namespace std::string_literals;

namespace lindenmoor {
namespace {

// A working tree "site" with a ".git" directory, a content directory, a
// page, and links that lead out of it, beside a directory "outside".
class PagePathTest : public ::testing::Test {
 protected:
  // An empty root_ must stop here, or the paths below would start at the root of the file system.
  // A fatal failure in here or in touch keeps the test's body from running.
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    // Parents stand before their children, because mkdir makes one level at a time.
    for (const char* dir : {"/site", "/site/.git", "/site/content", "/site/content/posts",
                            "/outside", "/bare.git"}) {
      ASSERT_EQ(mkdir((root_ + dir).c_str(), 0700), 0) << dir;
    }
    touch("/site/content/page.md");
    touch("/outside/page.md");
    touch("/bare.git/HEAD");
    ASSERT_EQ(symlink((root_ + "/outside").c_str(), (root_ + "/site/content/linked").c_str()), 0);
    // A relative target is resolved from the link's own directory: from site/content,
    // "../../outside/page.md" leads to outside/page.md.
    ASSERT_EQ(symlink("../../outside/page.md", (root_ + "/site/content/link.md").c_str()), 0);
    // A plain open of a FIFO for reading waits for a writer, so a lookup that opened it that way
    // would hang.
    ASSERT_EQ(mkfifo((root_ + "/site/content/fifo.md").c_str(), 0600), 0);
  }

  void touch(const std::string& name) {
    FileDescriptor fd;
    ASSERT_TRUE(openFile(root_ + name, O_WRONLY | O_CREAT, 0600, &fd).ok()) << name;
  }

  // Must stay above root_: members are initialised in the order of their declaration, and root_
  // copies its path.
  ScratchDirectory scratch_{"page-path"};
  std::string root_ = scratch_.path();
};

TEST_F(PagePathTest, PagesOfTheWorkingTree) {
  const std::string site = root_ + "/site";
  const struct {
    std::string gitpath;
    std::string filepath;
    std::string staged;
    // Whether the page's directory could be opened; if not, the call still succeeds. The x.git
    // case is false because SetUp makes no such directory, not because of its name.
    bool reachable;
  } cases[] = {
      {site, site + "/content/page.md", "content/page.md", true},
      {site, site + "/content/new.md", "content/new.md", true},
      {site + "/", site + "/content/posts/new.md", "content/posts/new.md", true},
      {site + "/./content/..", site + "//content/./posts/../page.md", "content/page.md", true},
      {site, site + "/top.md", "top.md", true},
      // A missing directory is not created: the page cannot be written there.
      {site, site + "/content/missing/deeper/new.md", "content/missing/deeper/new.md", false},
      // Names that only look like a repository directory are ordinary names.
      {site, site + "/content/.gitignore", "content/.gitignore", true},
      {site, site + "/content/x.git/a.md", "content/x.git/a.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filepath);
    PagePlace place;
    Status found = findPagePlace(c.gitpath, c.filepath, &place);
    ASSERT_TRUE(found.ok()) << found.description();
    EXPECT_EQ(place.workdir, site);
    EXPECT_EQ(place.stagedPath, c.staged);
    EXPECT_EQ(place.filePath, site + "/" + c.staged);
    EXPECT_EQ(place.directory.valid(), c.reachable);
    if (!c.reachable) {
      // The text names the page's whole path, though what is missing is a directory on the way to
      // it.
      EXPECT_EQ(place.unreachable.description(),
                "open " + place.filePath + ": no such file or directory");
    }
  }
}

// The working directory belongs to the whole process, so both results are kept and checked only
// after it is set back. An empty gitpath stands for the working directory itself.
TEST_F(PagePathTest, RelativePathsAreTakenFromTheWorkingDirectory) {
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  PagePlace relative, empty;
  Status both = findPagePlace("site", "site/content/page.md", &relative);
  ASSERT_EQ(chdir((root_ + "/site").c_str()), 0);
  Status emptyGitpath = findPagePlace("", "content/page.md", &empty);
  ASSERT_EQ(chdir(previous), 0);
  ASSERT_TRUE(both.ok()) << both.description();
  ASSERT_TRUE(emptyGitpath.ok()) << emptyGitpath.description();
  EXPECT_EQ(relative.stagedPath, "content/page.md");
  EXPECT_EQ(empty.stagedPath, "content/page.md");
  EXPECT_TRUE(relative.directory.valid());
}

// The "/site-other" case needs a comparison by whole elements, since "site" is a prefix of that
// name. A path that cleans to the tree is refused as the tree before its last element counts:
// "/content/.." gives that reason, "/content/posts/.." the other.
TEST_F(PagePathTest, RefusedPlaces) {
  const std::string site = root_ + "/site";
  const std::string inGit = "it lies inside a .git directory, which belongs to the repository";
  const struct {
    std::string gitpath;
    // A std::string, because the last case holds a NUL byte: its s suffix keeps the bytes after
    // the NUL.
    std::string filepath;
    std::string reason;
  } cases[] = {
      {site, site + "/.git/config", inGit},
      {site, site + "/.GIT/config", inGit},
      {site, site + "/content/../.git/index", inGit},
      {site, site + "/content/.Git/x.md", inGit},
      {site, site + "/../outside/page.md", "it lies outside the working tree " + site},
      {site, root_ + "/outside/page.md", "it lies outside the working tree " + site},
      {site, root_ + "/site-other/page.md", "it lies outside the working tree " + site},
      {site, site, "it is the working tree itself"},
      {site, site + "/", "it is the working tree itself"},
      {site, site + "/content/..", "it is the working tree itself"},
      {site, site + "/content", "it is a directory, not a regular file"},
      {site, site + "/content/new.md/", "it names a directory (its last element is \"\")"},
      {site, site + "/content/new.md/.", "it names a directory (its last element is \".\")"},
      {site, site + "/content/posts/..", "it names a directory (its last element is \"..\")"},
      {site, site + "/content/link.md", "it is a symbolic link, not a regular file"},
      {site, site + "/content/fifo.md", "it is a FIFO, not a regular file"},
      {site, site + "/content/linked/page.md",
       "the way to it passes " + site + "/content/linked, which is a symbolic link, not a directory"},
      {site, site + "/content/page.md/x.md",
       "the way to it passes " + site + "/content/page.md, which is a regular file, not a directory"},
      {site + "/.git", site + "/.git/config", "its working tree " + site + "/.git lies inside a .git directory"},
      {root_ + "/bare.git", root_ + "/bare.git/config",
       root_ + "/bare.git is not the working tree of a repository (it holds no .git)"},
      {root_ + "/outside", root_ + "/outside/page.md",
       root_ + "/outside is not the working tree of a repository (it holds no .git)"},
      {root_ + "/missing", root_ + "/missing/page.md",
       "its working tree cannot be opened: open " + root_ + "/missing: no such file or directory"},
      {site, site + "/content/a\0b.md"s, "a path holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filepath);
    PagePlace place;
    Status found = findPagePlace(c.gitpath, c.filepath, &place);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.description(), c.reason);
    // A refusal must leave no open directory through which a caller could still write.
    EXPECT_FALSE(place.directory.valid());
  }
}

// The case is ignored because some file systems open ".GIT" as the same directory; a longer or
// shorter name must not match.
TEST(IsDotGit, AnyCaseOfExactlyThatName) {
  for (const char* name : {".git", ".GIT", ".Git", ".gIT"}) EXPECT_TRUE(isDotGit(name)) << name;
  for (const char* name : {"git", ".git.", ".gitx", "..git", "", ".gi"}) {
    EXPECT_FALSE(isDotGit(name)) << name;
  }
}

}  // namespace
}  // namespace lindenmoor
